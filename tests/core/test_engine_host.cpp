/*
 * Runs Python engine scripts in a separate host process and checks how calls reach them and
 * return. Each test writes a script into a temporary directory and builds an `EngineProcess` from
 * `options()`. It then calls `load` with the script and a function name, and `call` with named
 * JSON arguments. The tests cover results converted to JSON, captured output, callbacks and shared
 * flags answered by the calling side, and load failures sorted by reason. They also check what
 * happens when the host crashes, is terminated, or loses its parent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/core/engine_host.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using testing::TempDir;

// Writes `code` to `dir/name` and returns that path. The temporary stream is flushed and closed at
// the end of the statement, so the file is complete before any engine loads it.
fs::path write_engine(const TempDir& dir, const std::string& name, const std::string& code) {
  fs::path p = dir / name;
  std::ofstream(p) << code;
  return p;
}

// Every test except `MissingInterpreter` uses this interpreter path, so these tests need a Python
// 3 at /usr/bin/python3.
EngineHostOptions options() {
  EngineHostOptions o;
  o.python = "/usr/bin/python3";
  return o;
}

TEST(EngineHost, CallsWithNamedArgumentsAndCapturesOutputApart) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import sys
def run_stage1(root, year, k_total, alpha, swap_max_passes):
    print("hazırlanıyor")
    print("")
    print('{"ok": false, "looks": "like a reply"}')
    print("uyarı", file=sys.stderr)
    return {"objective": 12.5 * k_total, "year": year, "root": root, "alpha": alpha, "nan": float("nan")}
)");
  EngineProcess engine(options());
  engine.load(script, "run_stage1");
  CapturedOutput out;
  // The arguments are passed by name, so their order here need not match the Python parameter
  // list. `objective` is 12.5 * k_total = 12.5 * 2 = 25.0.
  json result = engine.call({{"root", "/w"}, {"year", 2026}, {"k_total", 2}, {"alpha", 0.5}, {"swap_max_passes", 3}},
                            &out);
  EXPECT_EQ(result["objective"], 25.0);
  EXPECT_EQ(result["year"], 2026);
  // A NaN float in the result comes back as JSON null.
  EXPECT_TRUE(result["nan"].is_null());
  // Printed lines are captured verbatim, including the empty line. A line that looks like JSON is
  // kept as output and is not taken as the call's reply.
  EXPECT_EQ(out.stdout_lines, (std::vector<std::string>{"hazırlanıyor", "", R"({"ok": false, "looks": "like a reply"})"}));
  EXPECT_EQ(out.stderr_lines, (std::vector<std::string>{"uyarı"}));
}

TEST(EngineHost, DescribesDataFramesAndArrays) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import numpy as np, pandas as pd
def run(**kw):
    return {"store_assignment_df": pd.DataFrame({"StoreID": ["a", "b", "c"]}), "m": np.zeros((2, 3)),
            "n": np.float64(1.5), "i": np.int64(7)}
)");
  EngineProcess engine(options());
  engine.load(script, "run");
  json result = engine.call(json::object());
  // A DataFrame is not sent whole. It is replaced by a `__dataframe__` description, here with 3
  // rows.
  EXPECT_EQ(result["store_assignment_df"]["__dataframe__"]["rows"], 3);
  EXPECT_EQ(result["m"]["__ndarray__"]["shape"], json::array({2, 3}));
  // numpy scalars arrive as plain JSON numbers.
  EXPECT_EQ(result["n"], 1.5);
  EXPECT_EQ(result["i"], 7);
}

TEST(EngineHost, LoadFailuresTable) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string file;  // empty: no file written
    EngineLoadError::Reason reason;
  } cases[] = {
      {"missing script", "", EngineLoadError::Reason::missing_script},
      {"syntax error", "def broken(:\n", EngineLoadError::Reason::load_failed},
      {"raises at import", "raise RuntimeError('import boom')\n", EngineLoadError::Reason::load_failed},
      {"missing function", "def other(): pass\n", EngineLoadError::Reason::missing_function},
      {"not callable", "run_stage1 = 5\n", EngineLoadError::Reason::missing_function},
      {"no loader for the file", "def run_stage1(): pass\n", EngineLoadError::Reason::cannot_start},
  };
  // Counts the cases so that each one gets its own file name.
  int i = 0;
  for (const auto& c : cases) {
    // A file without the .py suffix has no Python loader.
    const bool plain = c.reason == EngineLoadError::Reason::cannot_start;
    fs::path script = dir / ("engine" + std::to_string(i++) + (plain ? ".txt" : ".py"));
    // The missing-script case writes nothing, so its path does not exist.
    if (!c.file.empty()) std::ofstream(script) << c.file;
    EngineProcess engine(options());
    try {
      engine.load(script, "run_stage1");
      ADD_FAILURE() << c.label << " loaded";
    } catch (const EngineLoadError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.label << ": " << e.what();
    }
  }
}

TEST(EngineHost, LoadGivesTheDeclaredParametersAndWhatTheEngineRaised) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import functools
def solve(a=0, /, b=0, *args, c=1, **kw):
    return __name__
wrapped = functools.partial(max, 1)
)");
  EngineProcess engine(options());
  // The third argument becomes the module's `__name__`, which `solve` returns and the call below
  // checks.
  EngineSignature signature = engine.load(script, "solve", "engine_of_run_42");
  ASSERT_TRUE(signature);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : *signature) got.emplace_back(p.name, p.kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "POSITIONAL_ONLY"},
                                                                   {"b", "POSITIONAL_OR_KEYWORD"},
                                                                   {"args", "VAR_POSITIONAL"},
                                                                   {"c", "KEYWORD_ONLY"},
                                                                   {"kw", "VAR_KEYWORD"}}));
  // Passing only `b` works because every other parameter has a default or is variadic.
  EXPECT_EQ(engine.call({{"b", 2}}), "engine_of_run_42");
  // A built-in without a signature cannot be inspected.
  EngineProcess other(options());
  // Here `load` returns an empty signature instead of throwing.
  EXPECT_FALSE(other.load(script, "wrapped"));

  auto broken = write_engine(dir, "broken.py", "import velotrasan_no_such_module.part\n");
  EngineProcess third(options());
  try {
    third.load(broken, "solve");
    ADD_FAILURE() << "loaded";
  } catch (const EngineLoadError& e) {
    EXPECT_EQ(e.reason(), EngineLoadError::Reason::load_failed);
    // The exception carries what the engine raised. For an import of
    // `velotrasan_no_such_module.part`, `missing_module` is the top-level name
    // `velotrasan_no_such_module`.
    EXPECT_EQ(e.raised().type, "ModuleNotFoundError");
    EXPECT_EQ(e.raised().missing_module, "velotrasan_no_such_module");
  }
}

TEST(EngineHost, DataFramesWithRowLabels) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
def run(g):
    return {"columns": list(g.columns), "index": [int(i) for i in g.index], "dtypes": [str(t) for t in g.dtypes],
            "pallets": int(g.loc[7, "Pallet"])}
)");
  EngineProcess engine(options());
  engine.load(script, "run");
  // A frame is sent as a list of [name, values] column pairs plus row labels. The first row has
  // label 7 and Pallet 3, so `g.loc[7, "Pallet"]` is 3. String columns become `object` and integer
  // columns become `int64`.
  json frame = {{"__dataframe__",
                 {{"columns", json::array({json::array({"StoreID", {"a", "b"}}), json::array({"Pallet", {3, 4}})})},
                  {"index", {7, 2}}}}};
  json result = engine.call({{"g", frame}});
  EXPECT_EQ(result["columns"], json::array({"StoreID", "Pallet"}));
  EXPECT_EQ(result["index"], json::array({7, 2}));
  EXPECT_EQ(result["dtypes"], json::array({"object", "int64"}));
  EXPECT_EQ(result["pallets"], 3);
}

TEST(EngineHost, IdleHandlerMayEndTheCall) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", "import time\ndef run():\n    time.sleep(600)\n");
  EngineProcess engine(options());
  engine.load(script, "run");
  int calls = 0;
  // The idle handler is called repeatedly while the engine sleeps. On its fifth call it terminates
  // the engine, and the pending call then throws `EngineHostError`.
  EXPECT_THROW(engine.call(json::object(), nullptr, {},
                           [&] {
                             if (++calls == 5) engine.terminate();
                           }),
               EngineHostError);
  // Exactly 5 shows that the handler was not called again once the process was ended.
  EXPECT_EQ(calls, 5);
}

TEST(EngineHost, SharedFlagIsReadWithoutAskingTheService) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import time
def run(flag, wait):
    if not wait:
        return flag()
    while not flag():
        time.sleep(0.001)
    return "raised"
)");
  fs::path path;
  {
    EngineFlag flag;
    // The flag is a regular file that exists only while the `EngineFlag` object does.
    path = flag.path();
    EXPECT_TRUE(fs::is_regular_file(path));
    EngineProcess engine(options());
    engine.load(script, "run");
    // A new flag reads as false.
    EXPECT_EQ(engine.call({{"flag", flag.argument()}, {"wait", false}}), false);
    // Raised by the service while the engine waits; no request reaches it.
    int idle = 0;
    // The request handler fails the test if it is ever asked. This proves the engine reads the
    // flag on its own, and only the idle handler raises it, on its third call.
    json result = engine.call({{"flag", flag.argument()}, {"wait", true}}, nullptr,
                              [](const json&) -> json {
                                ADD_FAILURE() << "asked";
                                return nullptr;
                              },
                              [&] {
                                if (++idle == 3) flag.raise();
                              });
    EXPECT_EQ(result, "raised");
  }
  // Destroying the flag removes its file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(EngineHost, ImportProbeWithImportPaths) {
  TempDir dir;
  dir.write("modules/velotrasan_probe_module.py", "VALUE = 1\n");
  // The module is found only when its directory is passed as an extra import path. A missing
  // interpreter gives false rather than an exception.
  EXPECT_FALSE(python_can_import("/usr/bin/python3", "velotrasan_probe_module"));
  EXPECT_TRUE(python_can_import("/usr/bin/python3", "velotrasan_probe_module", {dir / "modules"}));
  EXPECT_FALSE(python_can_import("/nonexistent/python3", "json"));
}

TEST(EngineHost, EngineErrorKeepsItsKindAndTheProcessServesAgain) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
calls = []
def run(fail):
    calls.append(1)
    if fail:
        raise ValueError("k_total çok büyük")
    return len(calls)
)");
  EngineProcess engine(options());
  engine.load(script, "run");
  try {
    // The failing call still appends to `calls`, so the next successful call returns 2.
    engine.call({{"fail", true}});
    ADD_FAILURE() << "no error";
  } catch (const EngineCallError& e) {
    EXPECT_STREQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "k_total çok büyük");
  }
  // The same loaded module serves further calls (state kept within the process).
  EXPECT_EQ(engine.call({{"fail", false}}), 2);
}

TEST(EngineHost, FreshModulePerProcess) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", "state = []\ndef run():\n    state.append(1)\n    return len(state)\n");
  for (int i = 0; i < 2; ++i) {
    EngineProcess engine(options());
    engine.load(script, "run");
    // Each new process loads the module afresh, so both iterations return 1 rather than 1 then 2.
    EXPECT_EQ(engine.call(json::object()), 1);
  }
}

TEST(EngineHost, CallbacksReachTheService) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
def run(cancel_requested, depots):
    done = []
    for d in depots:
        if cancel_requested(d):
            return {"stopped_at": d, "done": done}
        done.append(d)
    return {"done": done}
)");
  EngineProcess engine(options());
  engine.load(script, "run");
  std::vector<json> asked;
  // A `__callback__` marker makes the engine receive a callable. Each use sends a request with the
  // callback name and `args` to the handler, whose JSON reply becomes the return value. The
  // handler answers true only for "b", so "c" is never asked and exactly two requests arrive.
  json result = engine.call({{"cancel_requested", {{"__callback__", "cancel_query"}}}, {"depots", {"a", "b", "c"}}},
                            nullptr, [&](const json& request) {
                              asked.push_back(request);
                              return json(request["args"][0] == "b");
                            });
  EXPECT_EQ(result["stopped_at"], "b");
  EXPECT_EQ(result["done"], json::array({"a"}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["callback"], "cancel_query");
}

TEST(EngineHost, MemoryMappedArrays) {
  TempDir dir;
  // A 2x2 little-endian float64 array written by numpy itself.
  std::string make = "/usr/bin/python3 -c \"import numpy; numpy.save('" + (dir / "m.npy").string() +
                     "', numpy.array([[0.0, 1.5], [2.5, 0.0]]))\"";
  // The test fails here if numpy cannot be imported by that interpreter.
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto script = write_engine(dir, "engine.py", "def run(m):\n    return {'sum': float(m.sum()), 'writable': m.flags.writeable}\n");
  EngineProcess engine(options());
  engine.load(script, "run");
  // An `__npy__` argument gives the engine the array stored in that file. The sum is 0.0 + 1.5 +
  // 2.5 + 0.0 = 4.0, and the array is not writable.
  json result = engine.call({{"m", {{"__npy__", (dir / "m.npy").string()}}}});
  EXPECT_EQ(result["sum"], 4.0);
  EXPECT_EQ(result["writable"], false);
}

TEST(EngineHost, CrashAndTerminateBecomeHostErrors) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import os, time
def crash():
    os._exit(9)
def hang():
    time.sleep(600)
)");
  {
    EngineProcess engine(options());
    engine.load(script, "crash");
    // The engine exits mid-call with no reply, and the host reports this as `EngineHostError`.
    EXPECT_THROW(engine.call(json::object()), EngineHostError);
  }
  {
    EngineProcess engine(options());
    engine.load(script, "hang");
    // Another thread ends every engine process after 300 ms. The blocked call then throws, and
    // afterwards the engine is no longer alive.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EngineProcess::terminate_all();
    });
    EXPECT_THROW(engine.call(json::object()), EngineHostError);
    stopper.join();
    EXPECT_FALSE(engine.alive());
  }
}

// A service killed outright (kill -9) while its engine works takes the
// engine host with it: the host is ended by the kernel's signal, not by
// noticing later on its own.
TEST(EngineHost, EndsWithAServiceKilledDuringACall) {
  TempDir dir;
  auto script = write_engine(dir, "engine.py", R"(
import os, time
def work(report):
    with open(report + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.replace(report + ".part", report)
    time.sleep(600)
)");
  const fs::path report = dir / "host.pid";
  // Orphans of the service come to this process, which can then wait for them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The child plays the service: it owns the engine and blocks in a call that never returns on its
  // own.
  pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    EngineProcess engine(options());
    engine.load(script, "work");
    engine.call({{"report", report.string()}});
    ::_exit(0);
  }
  std::string text;
  // Polls until the report file has content. The engine writes it to a `.part` file and renames it
  // into place, so a non-empty read always holds the whole process id.
  while ((text = [&] {
            std::ifstream in(report);
            return std::string(std::istreambuf_iterator<char>(in), {});
          }())
             .empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This is the id of the process running the engine code, not of the forked service.
  const pid_t host = static_cast<pid_t>(std::stol(text));
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  int status = 0;
  // The host has been reparented to this process by the subreaper setting, which is why it can be
  // waited for here.
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The host must have died from SIGKILL, the signal it gets when its service dies, rather than
  // exiting by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "host status " << status;
}

TEST(EngineHost, MissingInterpreter) {
  EngineHostOptions o;
  o.python = "/nonexistent/python3";
  // The interpreter is checked when the process is constructed, before any `load`.
  EXPECT_THROW(EngineProcess engine(o), EngineHostError);
}

}  // namespace
}  // namespace velotrasan
