/*
 * Hosts the Python route engine of Stage 2 and maps its load and call failures onto Stage 2
 * errors. The free functions build the host options, check that the module imports and cap the
 * time limit. They also read the engine function's signature to pick the cancel keyword and to
 * decide whether SD may be passed. Stage2RouteEngine loads the script once in its constructor.
 * Each solve then adds the cancel flag, runs the call while polling for cancellation, and checks
 * the three-part answer.
 */
#include "app/stage2/stage2_engine.h"

#include <algorithm>
#include <chrono>

#include "app/stage1/stage1_run_adapter.h"
#include "app/stage2/stage2_demand.h"

#ifndef VELOTRASAN_STAGE2_MODULE_DIR
// engine_import_paths skips this empty default, which leaves only the Stage 1 engine directory.
#define VELOTRASAN_STAGE2_MODULE_DIR ""
#endif

namespace velotrasan {

using nlohmann::json;

namespace {

bool declares(const std::vector<EngineParameter>& parameters, const std::string& name) {
  // Arguments are passed by keyword, so a positional-only parameter with the right name does not
  // count.
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const EngineParameter& p) { return p.name == name && p.kind != "POSITIONAL_ONLY"; });
}

bool takes_any_keyword(const std::vector<EngineParameter>& parameters) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const EngineParameter& p) { return p.kind == "VAR_KEYWORD"; });
}

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return false;
}

std::vector<fs::path> engine_import_paths() {
  std::vector<fs::path> paths;
  // The compiled-in directory comes before the Stage 1 engine directory, and empty entries are
  // left out.
  for (const fs::path& dir : {fs::path(VELOTRASAN_STAGE2_MODULE_DIR), LegacyStage1Adapter::engine_module_dir()})
    if (!dir.empty()) paths.push_back(dir);
  return paths;
}

}  // namespace

EngineHostOptions stage2_engine_host_options(const fs::path& python, const fs::path& workspace) {
  EngineHostOptions options;
  options.python = python;
  options.working_directory = workspace;
  options.import_paths = engine_import_paths();
  return options;
}

bool stage2_solver_available(const fs::path& python) {
  return python_can_import(python, STAGE2_ENGINE_MODULE, engine_import_paths());
}

double capped_solver_time_limit(double requested_seconds) {
  return std::min(requested_seconds, static_cast<double>(STAGE2_TIME_LIMIT_CAP_SECONDS));
}

double solver_time_limit(double requested_seconds) {
  double limit = capped_solver_time_limit(requested_seconds);
  // The test is written negated so that NaN is rejected too. A request of 0.5 seconds throws,
  // while a request above the cap becomes the cap.
  if (!(limit >= 1.0)) throw Stage2ValidationError("Solver süre sınırı en az 1 saniye olmalıdır.");
  return limit;
}

std::optional<std::string> solver_cancel_keyword(const EngineSignature& signature) {
  if (!signature) return std::nullopt;
  // is_cancel_requested wins when both names are declared, and an engine that has only **kwargs is
  // given is_cancel_requested.
  for (const char* name : {"is_cancel_requested", "cancel_callback"})
    if (declares(*signature, name)) return std::string(name);
  if (takes_any_keyword(*signature)) return std::string("is_cancel_requested");
  return std::nullopt;
}

bool solver_accepts_sd(const EngineSignature& signature) {
  return signature && (declares(*signature, "SD") || takes_any_keyword(*signature));
}

Stage2RouteEngine::Stage2RouteEngine(const EngineHostOptions& options, const fs::path& script,
                                     const std::string& module, bool managed)
    : process_([&]() -> EngineProcess {
        std::error_code ec;
        // Checking before the process starts makes a missing script a NotFoundError rather than a
        // host failure.
        if (!fs::is_regular_file(script, ec))
          throw NotFoundError("Stage 2 gerçek rota motoru bulunamadı: " + script.string());
        try {
          return EngineProcess(options);
        } catch (const EngineHostError&) {
          throw Stage2EngineUnavailable("Stage 2 motoru yüklenemedi: " + script.string());
        }
      }()) {
  EngineSignature signature;
  try {
    signature = process_.load(script, STAGE2_ENGINE_FUNCTION, module);
  } catch (const EngineLoadError& e) {
    switch (e.reason()) {
      case EngineLoadError::Reason::missing_script:
        throw NotFoundError("Stage 2 gerçek rota motoru bulunamadı: " + script.string());
      case EngineLoadError::Reason::cannot_start:
        throw Stage2EngineUnavailable("Stage 2 motoru yüklenemedi: " + script.string());
      case EngineLoadError::Reason::missing_function:
        throw Stage2ValidationError("Stage 2 motorunda solve_single_depot fonksiyonu yok.");
      case EngineLoadError::Reason::load_failed: {
        const std::string& missing = e.raised().missing_module;
        // A missing OR-Tools module, whether top-level or a submodule, is reported as the engine
        // being unavailable.
        if (missing == "ortools" || missing.rfind("ortools.", 0) == 0)
          throw Stage2EngineUnavailable("Gerçek rota çözümü için OR-Tools kurulmalıdır.");
        throw EngineCallError(e.raised().type.empty() ? "EngineLoadError" : e.raised().type,
                              e.raised().message.empty() ? e.detail() : e.raised().message, "");
      }
    }
    // Rethrows the load error for any reason the switch does not return from.
    throw;
  } catch (const EngineHostError&) {
    throw Stage2EngineUnavailable("Stage 2 motoru yüklenemedi: " + script.string());
  }
  // A managed snapshot needs SD to be passable, so a signature without it fails here instead of at
  // the first solve.
  if (managed && !solver_accepts_sd(signature))
    throw Stage2ValidationError("Yönetilen yönlü snapshot için solver SD (mağaza→ilçe) matrisi kabul etmiyor.");
  cancel_keyword_ = solver_cancel_keyword(signature);
}

std::optional<EngineCentreAnswer> Stage2RouteEngine::solve(const json& kwargs, const std::string& depot_id,
                                                           const std::function<bool()>& cancel_requested) {
  using Clock = std::chrono::steady_clock;
  json arguments = kwargs;
  if (cancel_keyword_) arguments[*cancel_keyword_] = cancel_flag_.argument();

  bool cancelled = cancel_requested && cancel_requested();
  if (cancelled) cancel_flag_.raise();
  std::optional<Clock::time_point> cancel_seen;
  bool stopped = false;
  auto on_idle = [&] {
    if (!cancelled && cancel_requested && cancel_requested()) {
      cancelled = true;
      cancel_flag_.raise();
    }
    if (!cancelled || stopped) return;
    const auto now = Clock::now();
    if (!cancel_seen) cancel_seen = now;
    // An engine with no cancel keyword cannot see the flag, so it is terminated at once. Otherwise
    // it gets CANCEL_GRACE_MS from the first sighting to stop on its own, and stopped keeps
    // terminate from running twice.
    if (!cancel_keyword_ || now - *cancel_seen >= std::chrono::milliseconds(CANCEL_GRACE_MS)) {
      stopped = true;
      process_.terminate();
    }
  };
  json result;
  try {
    result = process_.call(arguments, nullptr, {}, on_idle);
  } catch (const EngineCallError& e) {
    // An engine that stops on the flag raises InterruptedError, which is reported as no answer.
    if (std::string(e.kind()) == "InterruptedError") return std::nullopt;
    throw;
  } catch (const EngineHostError&) {
    // After our own terminate, a host error is the expected end of a cancelled call.
    if (stopped) return std::nullopt;
    throw;
  }
  // The answer must be a three-element array whose second element is an array or null. Null
  // becomes an empty array, and the first element is read through truthy.
  if (!result.is_array() || result.size() != 3 || !(result[1].is_array() || result[1].is_null()))
    throw Stage2ValidationError("Stage 2 çekirdeği beklenmeyen yanıt döndürdü: Depot=" + depot_id);
  return EngineCentreAnswer{truthy(result[0]), result[1].is_null() ? json::array() : result[1], result[2]};
}

}  // namespace velotrasan
