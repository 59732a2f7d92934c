#pragma once
// The Stage 2 route engine as the service reaches it: the script
// src/stage2_all_depots_actual.py, loaded afresh for every run in an engine
// host process of that run (module name derived from the run), whose
// function solve_single_depot is called once per centre with named
// arguments and answers (ok, route rows, core summary).
#include <functional>
#include <optional>
#include <string>

#include "app/core/engine_host.h"
#include "app/core/errors.h"

namespace velotrasan {

// The route engine cannot be used by this installation (no script host,
// OR-Tools missing for a script that needs it).
VELOTRASAN_ERROR_KIND(Stage2EngineUnavailable, Error)

inline constexpr const char* STAGE2_ENGINE_SCRIPT = "stage2_all_depots_actual.py";
inline constexpr const char* STAGE2_ENGINE_FUNCTION = "solve_single_depot";
// The module our route engine script imports (engines/stage2).
inline constexpr const char* STAGE2_ENGINE_MODULE = "velotrasan_stage2";

// The host of a run's engine: the configured interpreter in the run's
// workspace, with the folders of our engine modules on its import path.
EngineHostOptions stage2_engine_host_options(const fs::path& python, const fs::path& workspace);
// Whether the engine interpreter can import our route engine module.
bool stage2_solver_available(const fs::path& python);

// The engine's time limit per batch: the scenario's limit, at most 30 s, so
// that a cancel request never waits longer than one batch.
inline constexpr int STAGE2_TIME_LIMIT_CAP_SECONDS = 30;
double capped_solver_time_limit(double requested_seconds);
// The same, refused below 1 s: "Solver süre sınırı en az 1 saniye olmalıdır.".
double solver_time_limit(double requested_seconds);

// The keyword under which the engine takes the cancel query: the first of
// "is_cancel_requested" and "cancel_callback" it declares (not
// positional-only), else "is_cancel_requested" when it takes arbitrary
// keywords, else none (also when its parameters cannot be inspected).
std::optional<std::string> solver_cancel_keyword(const EngineSignature& signature);
// Whether the engine takes the store-to-district matrix: it declares "SD"
// (not positional-only) or takes arbitrary keywords.
bool solver_accepts_sd(const EngineSignature& signature);

// What the engine answered for one centre.
struct EngineCentreAnswer {
  bool ok = false;
  nlohmann::json rows;     // the route rows (a list of records)
  nlohmann::json summary;  // the core summary (a mapping)
};

class Stage2RouteEngine {
public:
  // Starts the host and loads `script` under `module`. Throws NotFoundError
  // (missing script), Stage2EngineUnavailable (a load that cannot start,
  // OR-Tools missing), Stage2ValidationError (no solve_single_depot; a
  // managed snapshot and an engine that does not take SD), or the engine's
  // own error while loading (EngineCallError with its Python kind).
  Stage2RouteEngine(const EngineHostOptions& options, const fs::path& script, const std::string& module, bool managed);

  const std::optional<std::string>& cancel_keyword() const { return cancel_keyword_; }

  // Calls the engine for one centre with `kwargs`, adding the cancel query
  // under its keyword. `cancel_requested` is read on this thread every few
  // milliseconds while the engine works; once it is true, the flag that the
  // engine's query reads (a shared memory byte) is raised. Once a cancel is seen, an engine with a
  // cancel keyword gets CANCEL_GRACE to give up (InterruptedError); one
  // without, or one that keeps working, is ended with its process group.
  // Returns nothing when the call ended by cancellation. The engine's other
  // errors pass through (EngineCallError); a host that died gives
  // EngineHostError; an answer that is not a triple Stage2ValidationError.
  static constexpr int CANCEL_GRACE_MS = 300;
  std::optional<EngineCentreAnswer> solve(const nlohmann::json& kwargs, const std::string& depot_id,
                                          const std::function<bool()>& cancel_requested);

private:
  EngineProcess process_;
  EngineFlag cancel_flag_;
  std::optional<std::string> cancel_keyword_;
};

}  // namespace velotrasan
