// Python extension module `velotrasan_stage2`: the Stage 2 route planning of
// one centre for the engine script src/stage2_all_depots_actual.py.
//
//   plan_centre(SS, DS, SD=None, *, depot_row, positions, pallets, frequencies,
//               capacity, time_limit_seconds, batch_size, fixed_cost=0.0,
//               seed=0, is_cancel_requested=None) -> dict
//   split_visits(pallets, frequency, capacity) -> list[int]
//   __version__, ALGORITHM
//
// The matrices are any 2-D objects with the buffer protocol holding float64
// or float32 (numpy arrays, read-only memory maps of .npy files), read in
// place through their strides: only the entries of the centre and its stores
// are read, nothing is copied. The GIL is released while the search runs; it
// is taken back only to call `is_cancel_requested` (at most every 50 ms).
// A true answer raises InterruptedError; refused input raises ValueError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "engines/stage2/centre.h"

#ifndef VELOTRASAN_VERSION
#define VELOTRASAN_VERSION "0"
#endif

namespace py = pybind11;
namespace engine = velotrasan::stage2_engine;

namespace {

// A matrix argument: the buffer is kept alive as long as the view is used.
struct Matrix {
  // buffer_info holds the buffer request, and the view points into it. The Matrix must outlive
  // every use of the view, which here means the call to engine::plan_centre.
  py::buffer_info info;
  engine::MatrixView view;
};

Matrix matrix_of(const py::object& value, const char* name) {
  if (!PyObject_CheckBuffer(value.ptr())) {
    throw py::type_error(std::string(name) + " iki boyutlu bir sayı dizisi (numpy) olmalıdır.");
  }
  // request() asks for a read-only buffer, so read-only arrays and memory maps are accepted
  // without copying.
  Matrix m{py::reinterpret_borrow<py::buffer>(value).request(), {}};
  if (m.info.ndim != 2) throw py::value_error(std::string(name) + " iki boyutlu olmalıdır.");
  const std::string& f = m.info.format;
  // Only the plain, '@', '=' and '<' format codes are accepted, and the item size must match the
  // type. A '>' (big-endian) buffer is refused.
  const bool is64 = m.info.itemsize == 8 && (f == "d" || f == "<d" || f == "=d" || f == "@d");
  const bool is32 = m.info.itemsize == 4 && (f == "f" || f == "<f" || f == "=f" || f == "@f");
  if (!is64 && !is32) {
    throw py::type_error(std::string(name) + " float64 veya float32 (yerel bayt sırası) olmalıdır.");
  }
  // The buffer's own strides are kept, so transposed or sliced arrays are read in place. The last
  // field selects float32 reading.
  m.view = {static_cast<const unsigned char*>(m.info.ptr), static_cast<std::size_t>(m.info.shape[0]),
            static_cast<std::size_t>(m.info.shape[1]), static_cast<std::ptrdiff_t>(m.info.strides[0]),
            static_cast<std::ptrdiff_t>(m.info.strides[1]), is32};
  return m;
}

std::vector<std::int64_t> integers(const py::object& values, const char* name) {
  try {
    // Any object pybind11 can cast to a vector of int64, such as a list or a numpy integer array,
    // is accepted. A failed cast becomes a TypeError naming the argument.
    return values.cast<std::vector<std::int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string(name) + " tam sayılardan oluşmalıdır.");
  }
}

py::dict plan_centre(const py::object& ss, const py::object& ds, const py::object& sd, std::int64_t depot_row,
                     const py::object& positions, const py::object& pallets, const py::object& frequencies,
                     std::int64_t capacity, double time_limit_seconds, std::int64_t batch_size,
                     double fixed_cost, std::uint64_t seed, const py::object& is_cancel_requested) {
  Matrix ss_m = matrix_of(ss, "SS");
  Matrix ds_m = matrix_of(ds, "DS");
  std::optional<Matrix> sd_m;
  if (!sd.is_none()) sd_m = matrix_of(sd, "SD");
  const auto pos = integers(positions, "positions");
  const auto pal = integers(pallets, "pallets");
  const auto freq = integers(frequencies, "frequencies");
  // Store i takes element i from all three sequences, so their lengths must agree.
  if (pos.size() != pal.size() || pos.size() != freq.size()) {
    throw py::value_error("positions, pallets ve frequencies aynı uzunlukta olmalıdır.");
  }
  // Negative values are refused here because they are cast to size_t. Upper bounds are checked by
  // check_request.
  if (depot_row < 0) throw py::value_error("depot_row negatif olamaz.");

  engine::CentreRequest request;
  request.ss = ss_m.view;
  request.ds = ds_m.view;
  if (sd_m) request.sd = sd_m->view;
  request.depot_row = static_cast<std::size_t>(depot_row);
  for (std::size_t i = 0; i < pos.size(); ++i) {
    // Stores keep their argument order, so the store indices returned in the stops equal i.
    if (pos[i] < 0) throw py::value_error("Mağaza konumu negatif olamaz.");
    request.stores.push_back({static_cast<std::size_t>(pos[i]), pal[i], freq[i]});
  }
  request.capacity = capacity;
  request.time_limit_seconds = time_limit_seconds;
  request.batch_size = batch_size;
  request.fixed_cost = fixed_cost;
  request.seed = seed;
  if (!is_cancel_requested.is_none()) {
    if (!PyCallable_Check(is_cancel_requested.ptr())) throw py::type_error("is_cancel_requested çağrılabilir olmalıdır.");
    // Capturing the parameter by reference is enough, since the engine call finishes before this
    // function returns. The GIL is reacquired because the call happens inside the released block.
    // The answer goes through Python truthiness.
    request.stop_requested = [&is_cancel_requested]() {
      py::gil_scoped_acquire gil;
      return py::bool_(is_cancel_requested()).cast<bool>();
    };
  }

  engine::CentrePlan plan;
  {
    // The GIL is released for the whole engine run; only the stop callback touches Python, and it
    // takes the GIL back itself.
    py::gil_scoped_release release;
    plan = engine::plan_centre(request);
  }

  py::list tours;
  for (const engine::PlannedTour& t : plan.tours) {
    py::list stops;
    for (const engine::PlannedStop& s : t.stops) {
      stops.append(py::make_tuple(s.store, s.visit_no, s.pallets, s.segment_km, s.cumulative_km));
    }
    py::dict tour;
    tour["batch"] = t.batch;
    tour["number"] = t.number;
    tour["stops"] = stops;
    tour["return_km"] = t.return_km;
    tour["total_km"] = t.total_km;
    tours.append(tour);
  }
  py::dict out;
  out["status"] = plan.no_demand ? "NO_DEMAND" : "SOLVED";
  out["store_count"] = plan.store_count;
  out["total_pallets"] = plan.total_pallets;
  out["total_visits"] = plan.total_visits;
  out["total_km"] = plan.total_km;
  out["batches"] = plan.batches;
  out["used_batch_size"] = plan.used_batch_size;
  out["tours"] = tours;
  return out;
}

}  // namespace

PYBIND11_MODULE(velotrasan_stage2, m) {
  m.doc() = "Velotrasan Stage 2: route planning of one centre (hybrid genetic search).";
  m.attr("__version__") = VELOTRASAN_VERSION;
  m.attr("ALGORITHM") =
      "hybrid genetic search (order crossover, split, granular local search with SWAP*); "
      "batches grouped by farthest-first seeds and regret assignment on store distances";

  // Tried before pybind11's default translators. Cancellation maps to InterruptedError and refused
  // input to ValueError. Any other exception is not caught here and goes on to the default
  // translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const engine::PlanningCancelled& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    } catch (const engine::InvalidCentreInput& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  // Every argument after SD is keyword-only. max_batch_visits and
  // max_iterations_without_improvement are not exposed, so the CentreRequest defaults apply to
  // them.
  m.def("plan_centre", &plan_centre, py::arg("SS"), py::arg("DS"), py::arg("SD") = py::none(), py::kw_only(),
        py::arg("depot_row"), py::arg("positions"), py::arg("pallets"), py::arg("frequencies"),
        py::arg("capacity"), py::arg("time_limit_seconds"), py::arg("batch_size"), py::arg("fixed_cost") = 0.0,
        py::arg("seed") = 0, py::arg("is_cancel_requested") = py::none(),
        R"doc(Plans the month's tours of one centre.

positions[i] is store i's row/column in SS (its column in DS, its row in SD);
pallets[i] and frequencies[i] its month's demand. Stores without pallets are
left out. Tours start at DS[depot_row, .], go store to store by SS and return
by SD[., depot_row] (DS[depot_row, .] without SD).

Returns a dict: status ("SOLVED" or "NO_DEMAND"), store_count, total_pallets,
total_visits, total_km, batches, used_batch_size, and tours: a list of dicts
with batch, number (1.. over the centre), return_km, total_km and stops, a
list of tuples (store index i, visit number, pallets, segment km, cumulative
km) in travel order.)doc");

  // Exposed unchanged; a capacity below 1 raises ValueError through the translator above.
  m.def("split_visits", &engine::split_visits, py::arg("pallets"), py::arg("frequency"), py::arg("capacity"),
        "The deliveries of one store: k = max(frequency, ceil(pallets / capacity), 1) visits, the first "
        "(pallets mod k) one pallet larger, visits of 0 pallets dropped.");
}
