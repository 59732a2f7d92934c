// Python extension module `velotrasan_stage1`: the transfer-centre selection
// core for the Stage 1 engine script, with the service's identifier
// normalisation and its workbook reader and writer, so that the script needs
// nothing beyond NumPy and the standard library.
//
//   select_centres(distances, *, k_total, fixed=None, weights=None,
//                  pallets=None, frequencies=None, alpha=0.5,
//                  swap_max_passes=5, candidates=None,
//                  time_budget_seconds=DEFAULT_TIME_BUDGET_SECONDS,
//                  seed=0) -> dict
//   evaluate_centres(distances, centres, *, weights=None, pallets=None,
//                    frequencies=None, alpha=0.5, fixed=None) -> dict
//   store_weights(pallets, frequencies, alpha) -> numpy.ndarray
//   normalize_id(value) -> str;  normalize_ids(values) -> list[str]
//   read_sheet(path, sheet=None) -> list of rows (lists of cell values)
//   write_workbook(path, sheet, columns, rows)
//
// `distances` must be a float64, C-contiguous, 2-D numpy array (districts x
// stores), e.g. numpy.load(path, mmap_mode="r"); it is read in place, never
// copied, and the GIL is released while the selection runs. The weights are
// either given directly (one per store) or computed from pallets and
// frequencies with `alpha` (see store_weights). Index arrays hold district
// row indices.
//
// Errors raise velotrasan_stage1.SelectionError (a ValueError) or one of its
// subclasses CentreCountError, UnknownFixedCentreError,
// InvalidSelectionInputError, with Turkish messages; TypeError for arrays of
// the wrong kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/normalization.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"
#include "engines/stage1/selection.h"

namespace py = pybind11;
namespace engine = velotrasan::stage1_engine;
namespace io = velotrasan::io;

namespace {

using MatrixArray = py::array_t<double, py::array::c_style>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The matrix is taken as it is: no conversion, no copy.
MatrixArray matrix_array(const py::object& distances) {
  // Anything that is not a numpy array (a list, a tuple) is turned away here with a TypeError
  // rather than converted, so the matrix is never rebuilt from Python objects.
  if (!py::isinstance<py::array>(distances)) {
    throw py::type_error("distances bir numpy dizisi olmalıdır.");
  }
  // The check has no forcecast, so it only accepts an array that is already float64 in native byte
  // order and C-contiguous; a float32 matrix, a Fortran-ordered array or a strided slice raises
  // TypeError instead of being silently copied.
  if (!py::isinstance<MatrixArray>(distances)) {
    throw py::type_error(
        "distances float64 (yerel bayt sırası) ve C-bitişik olmalıdır; kopyalanmadan okunur.");
  }
  // Borrowing shares the caller's buffer, a memory map included; the returned handle holds a
  // reference, which keeps the data alive while the engine reads it.
  auto array = py::reinterpret_borrow<MatrixArray>(distances);
  // The dimension check comes after the type check, so a 1-D float64 array raises ValueError, not
  // TypeError.
  if (array.ndim() != 2) throw py::value_error("distances iki boyutlu (ilçe x mağaza) olmalıdır.");
  return array;
}

// Rows are districts (shape 0) and columns are stores (shape 1); the view holds only a raw
// pointer, so the array it came from must outlive every use of it.
engine::DistanceMatrixView view_of(const MatrixArray& array) {
  return {array.data(), static_cast<std::size_t>(array.shape(0)),
          static_cast<std::size_t>(array.shape(1))};
}

// With forcecast, lists, integers and float32 data are converted to a contiguous float64 array.
// When conversion fails, ensure returns a null handle and leaves the Python error set, so that
// error is cleared before the module's own TypeError is thrown.
DoubleArray vector_array(const py::object& value, const char* name) {
  auto array = DoubleArray::ensure(value);
  if (!array) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " sayısal bir dizi olmalıdır.");
  }
  // A scalar gives a 0-D array and is rejected here, so a single number never counts as a
  // one-store vector.
  if (array.ndim() != 1) throw py::value_error(std::string(name) + " tek boyutlu olmalıdır.");
  return array;
}

// The span borrows the array's buffer; callers copy it into a vector or use it before the array
// goes out of scope.
std::span<const double> span_of(const DoubleArray& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

// None gives nullopt, while an empty array gives an empty list; for candidates these differ,
// because nullopt means every district and an empty list means none.
std::optional<std::vector<std::size_t>> index_list(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  auto raw = py::array::ensure(value);
  if (!raw) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " bir tamsayı dizisi olmalıdır.");
  }
  if (raw.ndim() != 1) throw py::value_error(std::string(name) + " tek boyutlu olmalıdır.");
  std::vector<std::size_t> out;
  // Empty input returns before the dtype check because numpy gives an empty list the float64
  // dtype; without this, fixed=[] would raise TypeError.
  if (raw.size() == 0) return out;
  const char kind = raw.dtype().kind();
  // Only signed ('i') and unsigned ('u') integer kinds pass. For example, np.array([1.0]) has kind
  // 'f' and booleans have kind 'b', so both are rejected instead of being cast by forcecast.
  if (kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(name) + " tamsayı indeksler içermelidir.");
  }
  auto array = IndexArray::ensure(raw);
  if (!array) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " bir tamsayı dizisi olmalıdır.");
  }
  out.reserve(static_cast<std::size_t>(array.size()));
  for (py::ssize_t i = 0; i < array.size(); ++i) {
    const std::int64_t v = array.data()[i];
    // Negative indices are rejected here because the cast to size_t would wrap them to huge
    // values; indices past the last district are checked by the engine.
    if (v < 0) {
      throw engine::InvalidSelectionInput(std::string(name) + " negatif indeks içeriyor: " +
                                          std::to_string(v) + ".");
    }
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// Weights given directly, or computed from pallets and frequencies.
std::vector<double> weights_from(const py::object& weights, const py::object& pallets,
                                 const py::object& frequencies, double alpha) {
  // Weights and demand data are mutually exclusive; giving only one of pallets and frequencies
  // falls through to the error below.
  const bool direct = !weights.is_none();
  const bool demand = !pallets.is_none() || !frequencies.is_none();
  if (direct && demand) {
    throw py::value_error("weights ile pallets/frequencies birlikte verilemez.");
  }
  if (direct) {
    // The direct weights are copied into a vector, so the result no longer depends on the
    // converted numpy array. The engine's check_weights later rejects a count that differs from
    // the store count, as well as negative, NaN or infinite entries.
    auto w = vector_array(weights, "weights");
    auto s = span_of(w);
    return {s.begin(), s.end()};
  }
  if (pallets.is_none() || frequencies.is_none()) {
    throw py::value_error("weights ya da pallets ve frequencies birlikte verilmelidir.");
  }
  auto p = vector_array(pallets, "pallets");
  auto f = vector_array(frequencies, "frequencies");
  // The engine checks that pallets and frequencies have equal lengths, that alpha lies in [0, 1],
  // and that each value is finite and non-negative.
  return engine::store_weights(span_of(p), span_of(f), alpha);
}

// Copies element by element into a new 1-D array that Python owns, so the result stays valid after
// the engine's vectors are freed.
template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  T* dst = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) dst[i] = values[i];
  return out;
}

// Centre indices are always below the district count, so the conversion from size_t to int64 keeps
// their values.
py::array_t<std::int64_t> indices_to_numpy(const std::vector<std::size_t>& values) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
  std::int64_t* dst = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) dst[i] = static_cast<std::int64_t>(values[i]);
  return out;
}

// The weighted distances are worked out here, not in the engine: a store at distance 12.5 with
// weight 0.2 gets 2.5. The loop assumes assigned_distance has one entry per weight; this holds
// because the engine rejects a weight count that differs from the store count.
py::dict result_dict(const engine::SelectionResult& r, const std::vector<double>& weights) {
  py::array_t<bool> fixed(static_cast<py::ssize_t>(r.centre_is_fixed.size()));
  for (std::size_t i = 0; i < r.centre_is_fixed.size(); ++i) {
    // The engine's per-centre flags are bytes; they become a numpy bool array.
    fixed.mutable_data()[i] = r.centre_is_fixed[i] != 0;
  }
  std::vector<double> weighted(weights.size());
  for (std::size_t s = 0; s < weights.size(); ++s) weighted[s] = r.assigned_distance[s] * weights[s];
  py::dict d;
  d["centres"] = indices_to_numpy(r.centres);
  d["centre_is_fixed"] = fixed;
  d["assigned_centre"] = indices_to_numpy(r.assigned_centre);
  d["distance"] = to_numpy(r.assigned_distance);
  d["weights"] = to_numpy(weights);
  d["weighted_distance"] = to_numpy(weighted);
  d["objective"] = r.objective;
  d["greedy_objective"] = r.greedy_objective;
  d["local_search_objective"] = r.local_search_objective;
  d["passes"] = r.passes;
  d["swaps"] = r.swaps;
  d["iterations"] = r.iterations;
  d["lower_bound"] = r.lower_bound;
  d["proven_optimal"] = r.proven_optimal;
  return d;
}

// Arguments are checked in this order: matrix, weights, fixed, candidates, then k_total, so the
// first bad argument decides which error is raised.
py::dict select_centres(const py::object& distances, std::int64_t k_total, const py::object& fixed,
                        const py::object& weights, const py::object& pallets,
                        const py::object& frequencies, double alpha, int swap_max_passes,
                        const py::object& candidates, double time_budget_seconds, std::uint64_t seed) {
  const MatrixArray matrix = matrix_array(distances);
  const std::vector<double> w = weights_from(weights, pallets, frequencies, alpha);
  const std::vector<std::size_t> fixed_list = index_list(fixed, "fixed").value_or(std::vector<std::size_t>{});
  const auto candidate_list = index_list(candidates, "candidates");
  // A negative k_total is caught before the cast to size_t, where -1 would wrap to a huge count
  // and be reported as too large. Zero passes here, and the engine rejects it with the same "at
  // least 1" message.
  if (k_total < 0) {
    throw engine::CentreCountError(engine::SelectionErrorCode::centre_count_too_small,
                                   "Seçilecek merkez sayısı en az 1 olmalıdır.");
  }

  // The request's spans point into matrix, w, fixed_list and *candidate_list, all locals that live
  // until this function returns, so nothing is copied for the engine.
  engine::SelectionRequest request;
  request.distances = view_of(matrix);
  request.weights = w;
  request.fixed_centres = fixed_list;
  // candidates is left unset when it was None, and the engine then uses every district in
  // ascending order.
  if (candidate_list) request.candidates = std::span<const std::size_t>(*candidate_list);
  request.k_total = static_cast<std::size_t>(k_total);
  request.swap_max_passes = swap_max_passes;
  request.time_budget_seconds = time_budget_seconds;
  request.seed = seed;

  engine::SelectionResult result;
  {
    // The GIL is released only for the engine call, which touches no Python objects. An engine
    // exception leaves the scope, gets the GIL back, and is translated through the exceptions
    // registered in the module.
    py::gil_scoped_release release;
    result = engine::select_centres(request);
  }
  // Building the dict needs the GIL, so it happens after the release scope has ended.
  return result_dict(result, w);
}

py::dict evaluate_centres(const py::object& distances, const py::object& centres,
                          const py::object& weights, const py::object& pallets,
                          const py::object& frequencies, double alpha, const py::object& fixed) {
  const MatrixArray matrix = matrix_array(distances);
  const std::vector<double> w = weights_from(weights, pallets, frequencies, alpha);
  const auto centre_list = index_list(centres, "centres");
  // An empty centres array passes this check, and the engine then raises
  // InvalidSelectionInputError for the empty list.
  if (!centre_list) throw py::value_error("centres verilmelidir.");
  // In evaluation, fixed only sets centre_is_fixed for the given centres that also appear in it;
  // other entries have no effect on the result.
  const std::vector<std::size_t> fixed_list = index_list(fixed, "fixed").value_or(std::vector<std::size_t>{});
  engine::SelectionResult result;
  {
    py::gil_scoped_release release;
    // The evaluation result copies objective into greedy_objective and leaves the search fields
    // (passes, swaps, lower_bound, proven_optimal) at their defaults.
    result = engine::evaluate_centres(view_of(matrix), w, *centre_list, fixed_list);
  }
  return result_dict(result, w);
}

// Example: pallets [2, 2], frequencies [1, 3] and alpha 0.5 give 0.5*0.5 + 0.5*0.25 = 0.375 and
// 0.5*0.5 + 0.5*0.75 = 0.625.
py::array_t<double> store_weights(const py::object& pallets, const py::object& frequencies,
                                  double alpha) {
  auto p = vector_array(pallets, "pallets");
  auto f = vector_array(frequencies, "frequencies");
  return to_numpy(engine::store_weights(span_of(p), span_of(f), alpha));
}

// ---------------------------------------------------------------------------
// Identifiers: the service's normalize_id applied to a Python value.

std::string normalize_id(const py::handle& value) {
  if (value.is_none()) return velotrasan::normalize_id(std::monostate{});
  // Bool is tested before int because Python's bool is a subclass of int; in the other order, True
  // would be normalised as the integer 1.
  if (PyBool_Check(value.ptr())) return velotrasan::normalize_id(value.ptr() == Py_True);
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    // The overflow flag is set, rather than an exception raised, for integers outside the long
    // long range; those take the decimal-text path below.
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return velotrasan::normalize_id(static_cast<std::int64_t>(v));
    return py::str(value);  // the decimal form of an integer of any width
  }
  if (PyFloat_Check(value.ptr())) return velotrasan::normalize_id(PyFloat_AsDouble(value.ptr()));
  // Other objects, such as numpy integer scalars (not subclasses of int), are normalised through
  // their str text.
  if (PyUnicode_Check(value.ptr())) return velotrasan::normalize_id_text(value.cast<std::string>());
  return velotrasan::normalize_id_text(py::str(value).cast<std::string>());
}

py::list normalize_ids(const py::iterable& values) {
  py::list out;
  // The result has one entry per item, in iteration order; a generator is consumed.
  for (const py::handle value : values) out.append(normalize_id(value));
  return out;
}

// ---------------------------------------------------------------------------
// Workbooks.

// A path given as text or path-like object.
std::string path_text(const py::object& path) {
  // os.fspath lets pathlib.Path and other path-like objects be used wherever a string path is
  // accepted.
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// Every XML part of a workbook read by the engine is inflated up to this size.
constexpr std::uint64_t kMaxWorkbookPartBytes = 512ull << 20;

// The rows of a sheet (the first one when `sheet` is None) that hold cells,
// in order; each a list indexed by column (column A first), missing cells
// None. Numbers (dates as their serial) are floats, booleans bools, texts and
// error values strings; a cell without a cached value is None.
py::list read_sheet(const py::object& path_like, const py::object& sheet) {
  const std::string path = path_text(path_like);
  io::XlsxWorkbook workbook = io::XlsxWorkbook::open(path, kMaxWorkbookPartBytes);
  const io::SheetInfo* info = nullptr;
  // With no name given, the first sheet in workbook order that is a worksheet is used, so other
  // sheet kinds are skipped.
  if (sheet.is_none()) {
    for (const io::SheetInfo& candidate : workbook.sheets()) {
      if (candidate.is_worksheet) {
        info = &candidate;
        break;
      }
    }
    if (info == nullptr) throw py::value_error("Çalışma kitabında çalışma sayfası yok: " + path);
  } else {
    const std::string name = sheet.cast<std::string>();
    info = workbook.find_sheet(name);
    // An unknown name raises KeyError, as a mapping lookup would.
    if (info == nullptr) throw py::key_error("Çalışma sayfası bulunamadı: " + name);
  }
  io::SheetReader reader = workbook.read_sheet(*info);
  py::list rows;
  while (const io::Row* row = reader.next()) {
    std::uint32_t width = 0;
    // The width is the largest 1-based column among the row's cells: cells in columns 1 and 4 give
    // a list of four, with positions 2 and 3 left None.
    for (const io::Cell& cell : row->cells) width = std::max(width, cell.ref.column);
    py::list values(width);
    for (std::uint32_t i = 0; i < width; ++i) values[i] = py::none();
    for (const io::Cell& cell : row->cells) {
      // Column 0 has no slot in the 1-based list, and a cell without a cached value keeps its
      // None.
      if (!cell.has_value || cell.ref.column == 0) continue;
      py::object value;
      switch (cell.type) {
        case io::CellType::number: value = py::float_(cell.number); break;
        case io::CellType::boolean: value = py::bool_(cell.boolean()); break;
        // Text and error values both end up here as str.
        default: value = py::str(cell.text.data(), cell.text.size()); break;
      }
      values[cell.ref.column - 1] = value;
    }
    rows.append(values);
  }
  return rows;
}

using CellValue = std::variant<std::monostate, bool, double, std::string>;

CellValue cell_value(const py::handle& value) {
  if (value.is_none()) return std::monostate{};
  // Bool is tested before numbers because bool passes PyLong_Check and would otherwise be written
  // as 1.0 or 0.0.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  // PyIndex_Check and __float__ also let numpy integer and float scalars through as numbers.
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
      py::hasattr(value, "__float__")) {
    const double number = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!std::isfinite(number)) return std::monostate{};  // no such number in a workbook
    return number;
  }
  return py::str(value).cast<std::string>();
}

// Writes one sheet: the column names in the first row, then the rows. None
// and non-finite numbers are left blank; bools are written as booleans,
// numbers as numbers, anything else as its text. The file is replaced
// atomically.
void write_workbook(const py::object& path_like, const std::string& sheet, const py::iterable& column_names,
                    const py::iterable& rows) {
  // Every Python value is turned into a CellValue before the GIL is released, because the writer
  // callback runs without the GIL and must not touch Python objects.
  const std::string path = path_text(path_like);
  std::vector<std::string> columns;
  for (const py::handle name : column_names) columns.push_back(py::str(name).cast<std::string>());
  std::vector<std::vector<CellValue>> table;
  for (const py::handle row : rows) {
    std::vector<CellValue> values;
    // Each row must itself be iterable; rows may differ in length, and none is padded to the
    // column count.
    for (const py::handle value : py::reinterpret_borrow<py::iterable>(row)) values.push_back(cell_value(value));
    table.push_back(std::move(values));
  }
  // The GIL stays released until the function returns, including when the writer throws.
  py::gil_scoped_release release;
  io::XlsxWriterOptions options;
  options.constant_memory = true;
  io::write_xlsx_file(
      path,
      [&](io::XlsxWriter& writer) {
        io::XlsxSheetWriter& out = writer.add_sheet(sheet);
        // Cell references are (row, column), both 1-based: the header goes in row 1, with name c
        // in column c + 1, so the first name is in column A.
        for (std::uint32_t c = 0; c < columns.size(); ++c) out.write_string({1, c + 1}, columns[c]);
        for (std::uint32_t r = 0; r < table.size(); ++r) {
          for (std::uint32_t c = 0; c < table[r].size(); ++c) {
            // Data row r goes to sheet row r + 2 because row 1 holds the names; for example,
            // table[0][2] is written to row 2, column 3.
            const io::CellRef at{r + 2, c + 1};
            const CellValue& value = table[r][c];
            // A monostate value matches no branch, so nothing is written and the cell stays blank.
            if (const bool* b = std::get_if<bool>(&value)) out.write_boolean(at, *b);
            else if (const double* d = std::get_if<double>(&value)) out.write_number(at, *d);
            else if (const std::string* t = std::get_if<std::string>(&value)) out.write_string(at, *t);
          }
        }
      },
      options);
}

} // namespace

PYBIND11_MODULE(velotrasan_stage1, m) {
  m.doc() = "Velotrasan Stage 1: transfer-centre selection (weighted p-median with fixed centres).";

  // The static exception object stays alive as long as the module. The three subclasses take its
  // handle as their base, so `except SelectionError` catches all of them, and each is also a
  // ValueError.
  static py::exception<engine::SelectionError> selection_error(m, "SelectionError", PyExc_ValueError);
  py::register_exception<engine::InvalidSelectionInput>(m, "InvalidSelectionInputError",
                                                        selection_error.ptr());
  py::register_exception<engine::CentreCountError>(m, "CentreCountError", selection_error.ptr());
  py::register_exception<engine::UnknownFixedCentre>(m, "UnknownFixedCentreError",
                                                     selection_error.ptr());

  // Because of kw_only, every argument after distances must be passed by keyword.
  m.def("select_centres", &select_centres, py::arg("distances"), py::kw_only(), py::arg("k_total"),
        py::arg("fixed") = py::none(), py::arg("weights") = py::none(),
        py::arg("pallets") = py::none(), py::arg("frequencies") = py::none(),
        py::arg("alpha") = 0.5, py::arg("swap_max_passes") = 5, py::arg("candidates") = py::none(),
        py::arg("time_budget_seconds") = engine::kDefaultTimeBudgetSeconds, py::arg("seed") = 0,
        R"doc(Selects k_total centres (fixed ones included) minimising sum w_s * distance to the nearest
selected centre: greedy construction, fast interchange bounded by swap_max_passes, then an
improvement search (variable neighbourhood search with path-relinking, stopped early when a
Lagrangian lower bound proves the incumbent optimal) with an effort of time_budget_seconds;
deterministic for a seed.

Returns a dict: centres (int64, ascending district indices), centre_is_fixed (bool),
assigned_centre (int64 per store), distance (float64 per store), weights (float64 per store),
weighted_distance (distance * weight), objective, greedy_objective, local_search_objective,
passes, swaps, iterations, lower_bound, proven_optimal.)doc");

  // The default used in the signature above is also exposed as a module attribute, so scripts can
  // read the value themselves.
  m.attr("DEFAULT_TIME_BUDGET_SECONDS") = engine::kDefaultTimeBudgetSeconds;

  m.def("evaluate_centres", &evaluate_centres, py::arg("distances"), py::arg("centres"),
        py::kw_only(), py::arg("weights") = py::none(), py::arg("pallets") = py::none(),
        py::arg("frequencies") = py::none(), py::arg("alpha") = 0.5, py::arg("fixed") = py::none(),
        "Assigns every store to its nearest centre of the given set; same dict as select_centres.");

  m.def("store_weights", &store_weights, py::arg("pallets"), py::arg("frequencies"),
        py::arg("alpha"),
        "w_s = alpha * P_s / sum(P) + (1 - alpha) * F_s / sum(F); a term with a zero sum drops out "
        "and the rest is rescaled to sum to 1 (uniform weights when nothing is left).");

  m.def("normalize_id", [](const py::handle& value) { return normalize_id(value); }, py::arg("value"),
        "Canonical text of a store or district identifier, exactly as the service computes it: None, "
        "NaN and the texts nan/nat/none/null give ''; 123.0, ' 00123 ', '+001234.00' give '123' / "
        "'1234'; other texts are NFKC-normalised and trimmed.");
  m.def("normalize_ids", &normalize_ids, py::arg("values"), "normalize_id of each value, in order.");
  m.def("read_sheet", &read_sheet, py::arg("path"), py::arg("sheet") = py::none(),
        "Rows of a worksheet (the first one by default) as lists of cell values indexed by column; "
        "missing cells None, numbers float, booleans bool, texts str.");
  m.def("write_workbook", &write_workbook, py::arg("path"), py::arg("sheet"), py::arg("columns"),
        py::arg("rows"),
        "Writes an XLSX workbook of one sheet: the column names, then the rows (None blank, bool, "
        "numbers, texts). Replaces the file atomically.");
}
