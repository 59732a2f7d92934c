// The Python extension module `velotrasan_stage1`, imported by the engine
// interpreter in a child process, gives the same result as the C++ engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "engines/stage1/selection.h"
#include "tests/stage1/selection_instances.h"
#include "tests/support/engine_python.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velotrasan::stage1_engine;
using velotrasan::testing::stage1::DistanceKind;
using velotrasan::testing::stage1::Instance;
using velotrasan::testing::stage1::make_instance;

namespace fs = std::filesystem;

using ScratchFolder = velotrasan::testing::TempDir;

[[maybe_unused]] std::string list_of(const std::vector<double>& values) {
  std::ostringstream os;
  // Precision 17 makes every double round-trip exactly through the Python literal. For example,
  // 0.1 prints as 0.10000000000000001.
  os.precision(17);
  os << "[";
  // A separator goes before every element except the first. An empty vector prints as [].
  for (std::size_t i = 0; i < values.size(); ++i) os << (i ? ", " : "") << values[i];
  return os.str() + "]";
}

// Output lines "key v1 v2 ..." keyed by their first word. (The helpers are
// unused when the module is not built.)
[[maybe_unused]] std::map<std::string, std::vector<std::string>> parse(const std::string& output) {
  // Values are split on whitespace, so each must be one token; the script therefore replaces the
  // message's spaces with underscores. A repeated key keeps its last line.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    // Blank lines give an empty key and are skipped.
    if (key.empty()) continue;
    std::vector<std::string> values;
    while (words >> word) values.push_back(word);
    out[key] = values;
  }
  return out;
}

[[maybe_unused]] std::vector<std::size_t> indices(const std::vector<std::string>& words) {
  std::vector<std::size_t> out;
  // std::stoul throws on non-numeric words. A key missing from the output reads as an empty
  // vector, giving an empty result.
  for (const auto& w : words) out.push_back(std::stoul(w));
  return out;
}

// Runs `script` with the engine interpreter and the module on its import
// path, the scratch folder as its argument; returns what it printed.
[[maybe_unused]] std::string run_python(const fs::path& script, const fs::path& scratch, int* status) {
#if defined(VELOTRASAN_STAGE1_MODULE_DIR) && defined(VELOTRASAN_ENGINE_PYTHON)
  // The interpreter and module folder come from compile definitions. The script path and the
  // scratch folder are passed as arguments, so sys.argv[1] is the scratch folder.
  return velotrasan::testing::run_engine_python(VELOTRASAN_ENGINE_PYTHON, VELOTRASAN_STAGE1_MODULE_DIR,
                                                {script.string(), scratch.string()}, status);
#else
  // Without the definitions nothing runs and status is left untouched.
  return {};
#endif
}

[[maybe_unused]] bool module_available() {
#if defined(VELOTRASAN_STAGE1_MODULE_DIR) && defined(VELOTRASAN_ENGINE_PYTHON)
  // Requires a non-empty module folder and an interpreter file that exists.
  return !std::string(VELOTRASAN_STAGE1_MODULE_DIR).empty() && fs::exists(VELOTRASAN_ENGINE_PYTHON);
#else
  return false;
#endif
}

TEST(SelectionModule, ImportedByTheEngineInterpreter) {
#if !defined(VELOTRASAN_STAGE1_MODULE_DIR) || !defined(VELOTRASAN_ENGINE_PYTHON)
  GTEST_SKIP() << "the velotrasan_stage1 Python module is not built in this configuration";
#else
  const std::string module_dir = VELOTRASAN_STAGE1_MODULE_DIR;
  const std::string python = VELOTRASAN_ENGINE_PYTHON;
  if (module_dir.empty() || python.empty() || !fs::exists(python)) {
    GTEST_SKIP() << "no engine interpreter or module folder";
  }

  // These values must match the literals hard-coded in the script (k_total=4, fixed=[2, 9],
  // alpha=0.4, swap_max_passes=5); the C++ run below uses them as well.
  const Instance in = make_instance(12, 30, DistanceKind::euclidean, 4242);
  const std::vector<std::size_t> fixed = {2, 9};
  const std::size_t k = 4;
  const double alpha = 0.4;

  ScratchFolder scratch;
  const fs::path script = scratch.path() / "check_module.py";
  {
    // The inner scope closes the stream, so the script is flushed to disk before Python runs it.
    std::ofstream py(script);
    // The script reads the matrix back as a read-only memory map, prints one "key values" line per
    // check, and reports exception classes through kind() as name, then "/selection" if
    // SelectionError, then "/value" if ValueError.
    py << "import sys, threading\n"
          "import numpy as np\n"
          "import velotrasan_stage1 as m\n"
       << "ds = np.array(" << list_of(in.distances) << ", dtype=np.float64).reshape(" << in.districts
       << ", " << in.stores << ")\n"
       << "pallets = np.array(" << list_of(in.pallets) << ")\n"
       << "freq = np.array(" << list_of(in.frequencies) << ")\n"
       << "path = sys.argv[1] + '/ds.npy'\n"
          "np.save(path, ds)\n"
          "mapped = np.load(path, mmap_mode='r')\n"
          "assert isinstance(mapped, np.memmap) and not mapped.flags.writeable\n"
          "r = m.select_centres(mapped, k_total=4, fixed=[2, 9], pallets=pallets, frequencies=freq,\n"
          "                     alpha=0.4, swap_max_passes=5)\n"
          "print('centres', *r['centres'].tolist())\n"
          "print('fixed', *[int(v) for v in r['centre_is_fixed']])\n"
          "print('assigned', *r['assigned_centre'].tolist())\n"
          "print('objective', repr(r['objective']))\n"
          "print('dtypes', r['centres'].dtype, r['centre_is_fixed'].dtype, r['distance'].dtype)\n"
          "print('weights_sum', repr(float(r['weights'].sum())))\n"
          "print('weighted_ok', bool(np.array_equal(r['weighted_distance'], r['distance'] * r['weights'])))\n"
          "print('distance_ok', bool(np.array_equal(r['distance'], ds[r['assigned_centre'], np.arange(ds.shape[1])])))\n"
          "w = m.store_weights(pallets, freq, 0.4)\n"
          "print('weights_same', bool(np.array_equal(w, r['weights'])))\n"
          "e = m.evaluate_centres(ds, r['centres'], weights=w, fixed=[2, 9])\n"
          "print('evaluate_same', e['objective'] == r['objective'])\n"
          "direct = m.select_centres(ds, k_total=4, fixed=np.array([9, 2], dtype=np.int32), weights=w)\n"
          "print('direct_same', direct['centres'].tolist() == r['centres'].tolist())\n"
          "results = []\n"
          "threads = [threading.Thread(target=lambda: results.append(m.select_centres(\n"
          "    ds, k_total=4, fixed=[2, 9], weights=w)['objective'])) for _ in range(2)]\n"
          "[t.start() for t in threads]; [t.join() for t in threads]\n"
          "print('threads_same', results == [r['objective']] * 2)\n"
          "local = m.select_centres(ds, k_total=4, fixed=[2, 9], weights=w, time_budget_seconds=0)\n"
          "print('local_iterations', local['iterations'])\n"
          "print('improved_not_worse', r['objective'] <= local['objective'])\n"
          "print('bound_below', r['lower_bound'] <= r['objective'] * (1 + 1e-9))\n"
          "print('default_budget', m.DEFAULT_TIME_BUDGET_SECONDS > 0)\n"
          "def kind(call):\n"
          "    try:\n"
          "        call()\n"
          "    except Exception as exc:\n"
          "        return type(exc).__name__ + ('/selection' if isinstance(exc, m.SelectionError) else '') \\\n"
          "            + ('/value' if isinstance(exc, ValueError) else '')\n"
          "    return 'none'\n"
          "print('err_small', kind(lambda: m.select_centres(ds, k_total=1, fixed=[2, 9], weights=w)))\n"
          "print('err_large', kind(lambda: m.select_centres(ds, k_total=13, weights=w)))\n"
          "print('err_unknown', kind(lambda: m.select_centres(ds, k_total=3, fixed=[12], weights=w)))\n"
          "print('err_negative', kind(lambda: m.select_centres(ds, k_total=3, fixed=[-1], weights=w)))\n"
          "print('err_fortran', kind(lambda: m.select_centres(np.asfortranarray(ds), k_total=3, weights=w)))\n"
          "print('err_float32', kind(lambda: m.select_centres(ds.astype(np.float32), k_total=3, weights=w)))\n"
          "print('err_both', kind(lambda: m.select_centres(ds, k_total=3, weights=w, pallets=pallets, frequencies=freq)))\n"
          "try:\n"
          "    m.select_centres(ds, k_total=1, fixed=[2, 9], weights=w)\n"
          "except m.CentreCountError as exc:\n"
          "    print('message', str(exc).replace(' ', '_'))\n";
  }
  int status = -1;
  const std::string output = run_python(script, scratch.path(), &status);
  // The test passes only on a normal exit with code 0, so a failed assertion or uncaught exception
  // inside the script fails it and prints the output.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  const std::vector<double> w = store_weights(in.pallets, in.frequencies, alpha);
  SelectionRequest request;
  // The same matrix and parameters run through the C++ engine produce the expected values.
  request.distances = {in.distances.data(), in.districts, in.stores};
  request.weights = w;
  request.fixed_centres = fixed;
  request.k_total = k;
  request.swap_max_passes = 5;
  const SelectionResult expected = select_centres(request);

  auto got = parse(output);
  EXPECT_EQ(indices(got["centres"]), expected.centres) << output;
  // The flags are widened to size_t so they compare with the 0/1 integers the script printed.
  std::vector<std::size_t> fixed_flags(expected.centre_is_fixed.begin(), expected.centre_is_fixed.end());
  EXPECT_EQ(indices(got["fixed"]), fixed_flags);
  EXPECT_EQ(indices(got["assigned"]), expected.assigned_centre);
  ASSERT_EQ(got["objective"].size(), 1u) << output;
  // Python's repr prints the objective in round-trip form. The relative tolerance of 1e-12 absorbs
  // only parse rounding.
  EXPECT_NEAR(std::stod(got["objective"][0]), expected.objective, 1e-12 * expected.objective);
  EXPECT_EQ(got["dtypes"], (std::vector<std::string>{"int64", "bool", "float64"}));
  ASSERT_EQ(got["weights_sum"].size(), 1u);
  EXPECT_NEAR(std::stod(got["weights_sum"][0]), 1.0, 1e-12);
  // A zero time budget must give zero improvement iterations, as in the C++ SelectionImprovement
  // test.
  EXPECT_EQ(got["local_iterations"], (std::vector<std::string>{"0"}));
  for (const char* key : {"weighted_ok", "distance_ok", "weights_same", "evaluate_same", "direct_same",
                          "threads_same", "improved_not_worse", "bound_below", "default_budget"}) {
    // Each boolean check must have printed exactly Python's True.
    EXPECT_EQ(got[key], (std::vector<std::string>{"True"})) << key << "\n" << output;
  }
  // Count errors are expected to be both SelectionError and ValueError subclasses.
  const std::vector<std::string> count_error = {"CentreCountError/selection/value"};
  EXPECT_EQ(got["err_small"], count_error);
  EXPECT_EQ(got["err_large"], count_error);
  EXPECT_EQ(got["err_unknown"], (std::vector<std::string>{"UnknownFixedCentreError/selection/value"}));
  EXPECT_EQ(got["err_negative"], (std::vector<std::string>{"InvalidSelectionInputError/selection/value"}));
  // A Fortran-ordered or float32 matrix raises a plain TypeError. Passing weights together with
  // pallets and frequencies raises a plain ValueError.
  EXPECT_EQ(got["err_fortran"], (std::vector<std::string>{"TypeError"}));
  EXPECT_EQ(got["err_float32"], (std::vector<std::string>{"TypeError"}));
  EXPECT_EQ(got["err_both"], (std::vector<std::string>{"ValueError/value"}));
  // The message has its spaces replaced by underscores and carries k = 1 and the fixed count of 2.
  EXPECT_EQ(got["message"],
            (std::vector<std::string>{"Seçilecek_merkez_sayısı_(1),_sabit_merkez_sayısından_(2)_küçük_olamaz."}));
#endif
}

} // namespace

// The module's identifier normalisation is the service's, and its workbooks
// read back through the service's reader.
TEST(SelectionModule, IdentifiersAndWorkbooksAsTheService) {
  // Skips at run time when module_available finds no module folder or interpreter.
  if (!module_available()) GTEST_SKIP() << "the velotrasan_stage1 Python module is not built";
  ScratchFolder scratch;
  const fs::path script = scratch.path() / "check_io.py";
  {
    std::ofstream py(script);
    // The script normalises a list of mixed values, then writes a workbook and reads it back by
    // path, by string path and sheet name, and with a missing sheet name.
    py << "import sys, os, pathlib\n"
          "import numpy as np\n"
          "import velotrasan_stage1 as m\n"
          "values = [None, True, 123, -7, 123.0, 12.5, float('nan'), float('inf'), '123.00', ' +001234.00 ',\n"
          "          'nan', 'NaT', 'null', ' A-0012 ', '-0', '12.50', '1e5', '\\uff11\\uff12\\uff13', 10**30,\n"
          "          np.int64(77), np.float64(5.0)]\n"
          "print('|'.join(m.normalize_ids(values)))\n"
          "print(m.normalize_id('') == '' and m.normalize_id(' 00123 ') == '123')\n"
          "path = pathlib.Path(sys.argv[1]) / 'out.xlsx'\n"
          "m.write_workbook(path, 'Sheet', ['Id', 'Value', 'Flag'],\n"
          "                 [['S1', 1.5, True], [None, float('nan'), False], ['ğüş', np.int64(3), None]])\n"
          "rows = m.read_sheet(path)\n"
          "print(rows == [['Id', 'Value', 'Flag'], ['S1', 1.5, True], [None, None, False], ['ğüş', 3.0]])\n"
          "print(m.read_sheet(str(path), 'Sheet') == rows)\n"
          "try:\n"
          "    m.read_sheet(path, 'Missing')\n"
          "except KeyError:\n"
          "    print('missing_sheet')\n";
  }
  int status = -1;
  const std::string output = run_python(script, scratch.path(), &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The five lines are read in print order, so any extra printed line would shift every
  // comparison.
  std::istringstream lines(output);
  std::string ids, same, roundtrip, by_name, missing;
  std::getline(lines, ids);
  std::getline(lines, same);
  std::getline(lines, roundtrip);
  std::getline(lines, by_name);
  std::getline(lines, missing);
  // 21 fields, one per input value. None, NaN, infinity, 'nan', 'NaT' and 'null' become empty.
  // '123.00' becomes 123 while '12.50' is kept as written, and the full-width digits become 123.
  EXPECT_EQ(ids, "|True|123|-7|123|12.5|||123|1234||||A-0012|0|12.50|1e5|123|1000000000000000000000000000000|77|5");
  EXPECT_EQ(same, "True");
  // In the read-back the NaN cell reads as None, the trailing None cell is absent, and np.int64(3)
  // reads as 3.0.
  EXPECT_EQ(roundtrip, "True") << output;
  EXPECT_EQ(by_name, "True");
  EXPECT_EQ(missing, "missing_sheet");
}
