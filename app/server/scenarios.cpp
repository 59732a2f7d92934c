/*
 * Builds a ScenarioPreview. It checks the year's readiness through a ReadinessSources and copies
 * the scenario parameters together with the derived frequency weight. Then the Stage 1 or Stage 2
 * branch sets valid, executable, constraints, input files and the message. Both branches start
 * from the readiness flags and only ever clear them, appending the reason to constraints. The
 * short overload builds catalog-backed sources and the default solver probe on each call.
 */
#include "app/server/scenarios.h"

#include <cmath>

#include "app/core/runs.h"
#include "app/stage2/stage2_engine.h"
#include "app/stage2/stage2_source.h"

namespace velotrasan {

namespace {

// Zero-pads one-digit values: 3 gives "03", 12 gives "12".
std::string two_digits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

OJson effective_parameters(const ScenarioRequest& scenario) {
  OJson p = scenario.parameters().to_json();
  // frequency_weight is added beside the request parameters, so the preview carries both weights.
  p["frequency_weight"] = frequency_weight(scenario.parameters().pallet_weight());
  return p;
}

void preview_stage1(ScenarioPreview& preview, const ScenarioRequest& scenario) {
  const auto& r = preview.readiness;
  const int depot_count = scenario.parameters().depot_count();
  preview.valid = preview.executable = r.stage1_ready;
  std::int64_t fixed_count = 0;
  // When several fixed_depots checks carry an integer count, the last one wins; without any,
  // fixed_count stays 0.
  for (const auto& c : r.checks)
    if (c.key == "fixed_depots" && c.details.is_object() && c.details.contains("count") &&
        c.details["count"].is_number_integer())
      fixed_count = c.details["count"].get<std::int64_t>();
  if (depot_count < fixed_count) {
    preview.valid = preview.executable = false;
    preview.constraints.push_back("Seçilecek merkez sayısı (" + std::to_string(depot_count) +
                                  "), sabit merkez sayısından (" + std::to_string(fixed_count) +
                                  ") küçük olamaz.");
  }
  // A district count of 0 or an unknown count disables this upper bound. Example: 12 depots
  // against 10 candidate districts marks the scenario invalid.
  if (r.district_count && *r.district_count != 0 && depot_count > *r.district_count) {
    preview.valid = preview.executable = false;
    preview.constraints.push_back("Seçilecek merkez sayısı (" + std::to_string(depot_count) +
                                  "), aday ilçe sayısını (" + std::to_string(*r.district_count) + ") aşamaz.");
  }
  preview.constraints.push_back("Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.");
  preview.constraints.push_back("Palet ve frekans ağırlıklarının toplamı 1 olarak uygulanır.");
  preview.input_files = successful_input_paths(r, STAGE1_KEYS);
  // constraints.front() always exists here because two constraint lines are pushed above. When
  // only readiness failed, it is the first of those two lines.
  if (!preview.valid)
    preview.message = "Senaryo çalıştırılamaz: " + r.message + " " + preview.constraints.front();
  else
    preview.message = std::to_string(scenario.year()) + " Stage 1 senaryosu hazır: " + std::to_string(depot_count) +
                      " aktarma merkezi seçilecek.";
}

void preview_stage2(ScenarioPreview& preview, const ScenarioRequest& scenario, RunRegistry& registry,
                    const SolverProbe& solver_available) {
  const auto& r = preview.readiness;
  const ScenarioMode mode = scenario.mode();
  const bool route_mode = mode == ScenarioMode::single_depot || mode == ScenarioMode::all_depots_actual;
  // Route modes need Stage 2 readiness; the summary mode needs only Stage 1 readiness.
  preview.valid = preview.executable = route_mode ? r.stage2_ready : r.stage1_ready;

  Stage2SourceReview source = review_stage2_source(registry, scenario);
  const std::optional<std::string>& source_error = source.error;
  if (source_error) preview.valid = preview.executable = false;
  preview.input_files = source.input_files;

  std::vector<std::string> constraints = source.checks;
  if (route_mode) {
    // The solver probe is called only for route modes.
    if (!solver_available()) {
      preview.valid = preview.executable = false;
      constraints.push_back("Gerçek rota çözümü için OR-Tools 9.15+ kurulmalıdır.");
    }
    for (const auto& c : r.checks)
      if (c.details.is_object() && c.details.value("reason", "") == "legacy_direction_or_duration_missing") {
        constraints.push_back(
            "Legacy km rota modu çalışabilir; süre-tabanlı fiziksel filo hesabı için yönlü SD ve üç ilişkiye ait "
            "süre matrisleri henüz eksiktir.");
        break;
      }
    const int limit = static_cast<int>(capped_solver_time_limit(scenario.parameters().time_limit_seconds()));
    // The capped limit overwrites the requested time_limit_seconds in effective_parameters.
    preview.effective_parameters["time_limit_seconds"] = limit;
    constraints.push_back("Güvenli iptal kontrolü için OR-Tools süre sınırı grup başına en fazla " +
                          std::to_string(limit) + " saniye uygulanır.");
  }
  constraints.push_back(mode == ScenarioMode::single_depot
                            ? "Tek depo çözümü seçilen ay ve depot_id ile sınırlandırılır."
                            : "Stage 2 yalnız kaynak Stage 1 snapshot'ının seçili merkezlerini kullanır.");
  // The source error is placed first, so it leads the constraint list.
  if (source_error) constraints.insert(constraints.begin(), *source_error);
  preview.constraints = constraints;

  if (!preview.valid) {
    preview.message = "Stage 2 senaryosu çalıştırılamaz: " + (source_error ? *source_error : r.message);
  } else {
    const char* label = mode == ScenarioMode::single_depot        ? "tek depo rota"
                        : mode == ScenarioMode::all_depots_actual ? "tüm depolar gerçek rota"
                                                                  : "tüm depolar özet";
    preview.message = std::to_string(scenario.year()) + " Stage 2 " + label + " senaryosu " +
                      two_digits(scenario.parameters().month().value_or(0)) + ". ay için hazır.";
  }
}

}  // namespace

double frequency_weight(double pallet_weight) {
  // Rounding to 10 decimals removes floating noise. Example: pallet_weight 0.7 gives 1 − 0.7 =
  // 0.30000000000000004, which rounds to 0.3.
  return std::round((1.0 - pallet_weight) * 1e10) / 1e10;
}

SolverProbe default_solver_probe(const Settings& settings) {
  fs::path python = settings.python_executable;
  // The interpreter path is copied into the probe, so the probe does not depend on settings
  // staying alive. Each call probes again.
  return [python] { return stage2_solver_available(python); };
}

ScenarioPreview preview_scenario(const Settings& settings, const ScenarioRequest& scenario, RunRegistry& registry,
                                 ReadinessSources& sources, const SolverProbe& solver_available) {
  ScenarioPreview preview;
  preview.scenario = scenario;
  preview.readiness = check_year_readiness(settings, scenario.year(), sources);
  preview.effective_parameters = effective_parameters(scenario);
  preview.warnings = preview.readiness.warnings;
  if (scenario.stage() == RunStage::stage2)
    preview_stage2(preview, scenario, registry, solver_available);
  else
    preview_stage1(preview, scenario);
  return preview;
}

ScenarioPreview preview_scenario(const Settings& settings, const ScenarioRequest& scenario, RunRegistry& registry) {
  // The sources, and the network snapshots they remember between the readiness and matrix lookups,
  // last only for this one preview.
  auto sources = catalog_readiness_sources(settings);
  return preview_scenario(settings, scenario, registry, *sources, default_solver_probe(settings));
}

}  // namespace velotrasan
