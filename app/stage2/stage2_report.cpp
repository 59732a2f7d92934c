#include "app/stage2/stage2_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/csv.h"
#include "app/report/report_page.h"
#include "app/stage1/stage1_report.h"

namespace velotrasan {

namespace {

using report::format_tr_decimal;
using report::format_tr_whole;
using report::html_escape;

using Row = std::map<std::string, std::string>;

// One CSV output of the run as the report reads it.
struct CsvInput {
  std::vector<Row> rows;
  report::SourceFile source;
};

struct ReportData {
  std::string run_id;
  std::string month;
  ScenarioMode mode = ScenarioMode::all_depots_summary;
  bool routes = false;  // a route mode
  std::string source_run;
  int capacity = 0;
  Json metrics;
  std::vector<Row> summary;
  std::vector<Row> route_rows;
  std::vector<report::SourceFile> sources;
  // Coordinates for the map; empty when the snapshot's masters are unreadable.
  std::map<std::string, SnapshotMasterEntry> store_master;
  std::map<std::string, SnapshotMasterEntry> district_master;
};

bool is_route_mode(ScenarioMode mode) {
  return mode == ScenarioMode::all_depots_actual || mode == ScenarioMode::single_depot;
}

// ---- values ------------------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A number shown in the page: absent, not a number or not finite is 0.
double number_of(const std::string& text) { return parse_number(text).value_or(0.0); }

double metric(const Json& metrics, const char* key) {
  auto it = metrics.find(key);
  if (it == metrics.end()) return 0.0;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
  }
  if (it->is_string()) return number_of(it->get<std::string>());
  return 0.0;
}

std::string metric_text(const Json& metrics, const char* key) {
  auto it = metrics.find(key);
  return it != metrics.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first non-empty value among `columns` ("" when none).
std::string first_of(const Row& row, std::initializer_list<const char*> columns) {
  for (const char* c : columns) {
    auto it = row.find(c);
    if (it != row.end() && !trim_unicode_whitespace(it->second).empty())
      return std::string(trim_unicode_whitespace(it->second));
  }
  return "";
}

// A whole number as a whole number, any other text as written.
std::string whole_or_text(const std::string& text) {
  auto v = parse_number(text);
  return v ? format_tr_whole(*v) : std::string(trim_unicode_whitespace(text));
}

bool is_total(const Row& row) { return ascii_lower(first_of(row, {"DepotID"})) == "toplam"; }

std::string centre_label(const Row& row) {
  std::string label = first_of(row, {"DepotName", "District", "Ilce", "DepotID"});
  return label.empty() ? "Merkez" : label;
}

// ---- inputs ------------------------------------------------------------------------

const RunArtifact* first_artifact(const RunResult& result, RunArtifactKind kind) {
  for (const auto& a : result.artifacts)
    if (a.kind() == kind) return &a;
  return nullptr;
}

CsvInput read_artifact(const fs::path& run_dir, const fs::path& results, const RunArtifact& artifact) {
  const std::string missing = "Stage 2 rapor girdisi bulunamadı: " + artifact.name();
  fs::path path;
  try {
    path = ensure_within(results, run_dir / artifact.relative_path());
  } catch (const ValueError&) {
    throw NotFoundError(missing);
  }
  std::error_code ec;
  if (path == results || !fs::is_regular_file(path, ec) || path.filename().string() != artifact.name())
    throw NotFoundError(missing);
  // The bytes checked are the bytes read.
  const std::string bytes = read_file(path);
  CsvInput input;
  input.source = {artifact.name(), sha256_bytes(bytes), bytes.size()};
  if (artifact.sha256() && *artifact.sha256() != input.source.sha256)
    throw ValueError("Stage 2 rapor girdisi hash doğrulamasını geçemedi: " + artifact.name());
  io::CsvTable table = io::parse_csv_table(bytes);
  std::vector<std::string> header;
  bool any = false;
  for (const auto& h : table.header) {
    header.emplace_back(trim_unicode_whitespace(h));
    any = any || !header.back().empty();
  }
  if (!any) throw ValueError(artifact.name() + " başlık içermiyor.");
  for (const auto& fields : table.rows) {
    Row row;
    for (std::size_t i = 0; i < header.size(); ++i)
      if (!header[i].empty()) row[header[i]] = i < fields.size() ? fields[i] : std::string();
    input.rows.push_back(std::move(row));
  }
  return input;
}

// The month of the report: the run's metric when it is a month text, else
// the scenario's year and month.
std::string report_month(const ScenarioRequest& scenario, const Json& metrics) {
  static const std::regex pattern(R"(^\d{4}-(0[1-9]|1[0-2])$)");
  const std::string recorded = metric_text(metrics, "month");
  if (std::regex_match(recorded, pattern)) return recorded;
  const auto& month = scenario.parameters().month();
  if (!month || *month < 1 || *month > 12)
    throw ValueError("Stage 2 ayı YYYY-MM biçiminde ve senaryo yılıyla uyumlu olmalıdır.");
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d", scenario.year(), *month);
  return buffer;
}

ReportData build_report_data(const ScenarioRequest& scenario, const fs::path& run_dir, const RunResult& result) {
  // 1.-2. stage and folders
  if (scenario.stage() != RunStage::stage2)
    throw ValueError("Stage 2 raporu yalnız Stage 2 koşuları için üretilebilir.");
  const fs::path run = resolve_path(run_dir);
  const fs::path results = run / "workspace" / "Results";
  std::error_code ec;
  if (!fs::is_directory(results, ec)) throw NotFoundError("Stage 2 Results klasörü bulunamadı.");

  ReportData rd;
  rd.run_id = run.filename().string();
  rd.mode = scenario.mode();
  rd.routes = is_route_mode(rd.mode);
  rd.capacity = scenario.parameters().vehicle_capacity();
  rd.metrics = result.metrics;
  rd.source_run = scenario.source_run_id() ? *scenario.source_run_id() : metric_text(result.metrics, "source_run_id");

  // 3. artifacts
  const RunArtifact* summary = first_artifact(
      result, rd.routes ? RunArtifactKind::stage2_route_summary : RunArtifactKind::stage2_vehicle_summary);
  if (!summary) throw NotFoundError("Stage 2 merkez özeti artifact kaydı bulunamadı.");
  const RunArtifact* routes = rd.routes ? first_artifact(result, RunArtifactKind::stage2_routes) : nullptr;

  // 4.-6. files, rows and sources
  CsvInput summary_input = read_artifact(run, results, *summary);
  rd.summary = std::move(summary_input.rows);
  rd.sources.push_back(summary_input.source);
  if (routes) {
    CsvInput route_input = read_artifact(run, results, *routes);
    rd.route_rows = std::move(route_input.rows);
    rd.sources.push_back(route_input.source);
  }

  // 7. month
  rd.month = report_month(scenario, result.metrics);

  // Coordinates of the snapshot copy for the map (left out when unreadable).
  try {
    rd.store_master = read_snapshot_store_master(run / "workspace" / "Data");
    rd.district_master = read_snapshot_district_master(run / "workspace" / "Data");
  } catch (const Error&) {
    rd.store_master.clear();
    rd.district_master.clear();
  }
  return rd;
}

// ---- page --------------------------------------------------------------------------

const char* const kStyle = R"CSS(
.s2 .figures{grid-template-columns:repeat(4,1fr)}
@media (max-width:1050px){.s2 .charts,.s2 .two-col{grid-template-columns:1fr 1fr}}
@media (max-width:950px){.s2 .figures{grid-template-columns:repeat(2,1fr)}.s2 .charts,.s2 .two-col{grid-template-columns:1fr}}
@media (max-width:620px){.s2 .figures{grid-template-columns:1fr}}
.table-frame.routes{max-height:620px}
.table-frame.centres{max-height:none}
tr.total th{position:static;background:var(--soft);font-size:14px}
tr.return td{color:var(--muted);background:#fafcfb}
tr.return td.stop{font-style:italic}
#route-table tbody tr{cursor:pointer}
#route-table tbody tr:hover td{background:var(--mint)}
#route-table tbody tr.sel td{background:#fff4d6}
.note{background:#fff4d6;border-left:4px solid var(--yellow);padding:10px 14px;border-radius:8px}
.bar-note{color:var(--orange)}
.map-wrap{position:relative}
svg.route-map{width:100%;height:auto;max-height:640px;background:var(--soft);border-radius:10px;border:1px solid var(--line)}
svg.route-map .country{vector-effect:non-scaling-stroke}
.store-dot{stroke:#8aa397;stroke-width:3.5;stroke-linecap:round;vector-effect:non-scaling-stroke}
.centre-dot{stroke-linecap:round;vector-effect:non-scaling-stroke;opacity:.95}
.centre-ring{stroke:#fff;stroke-linecap:round;vector-effect:non-scaling-stroke}
.tour{fill:none;stroke-width:1.4;stroke-linejoin:round;opacity:.55;vector-effect:non-scaling-stroke;cursor:pointer}
svg.dense .tour{opacity:.22;stroke-width:1}
svg.focus .tour{opacity:.08}
svg.focus .tour.on{opacity:.75}
.tour.hl,.tour.sel,svg.focus .tour.hl,svg.focus .tour.sel{stroke:#17251f;stroke-width:3.5;opacity:1}
.k0{stroke:#075e45}.k1{stroke:#1f6fb2}.k2{stroke:#b96913}.k3{stroke:#8e3fa8}.k4{stroke:#b94135}
.k5{stroke:#0f8a8a}.k6{stroke:#6b7d1f}.k7{stroke:#c2185b}.k8{stroke:#455a64}.k9{stroke:#7b5e2a}
.map-tools{display:flex;gap:12px;align-items:center;margin:0 0 10px;color:var(--muted);font-size:13px}
.map-tools button{font:inherit;padding:5px 12px;border:1px solid var(--line);border-radius:8px;background:#fff;cursor:pointer}
.map-legend{display:flex;flex-wrap:wrap;gap:6px 14px;margin-top:10px;font-size:12px;color:var(--muted)}
.map-legend i{display:inline-block;width:14px;height:4px;border-radius:2px;margin-right:5px;vertical-align:middle}
.i0{background:#075e45}.i1{background:#1f6fb2}.i2{background:#b96913}.i3{background:#8e3fa8}.i4{background:#b94135}
.i5{background:#0f8a8a}.i6{background:#6b7d1f}.i7{background:#c2185b}.i8{background:#455a64}.i9{background:#7b5e2a}
@media print{.table-frame.routes{max-height:none;overflow:visible}.map-tools{display:none}section.card{break-inside:avoid-page}
section#routes{break-inside:auto}header.band{-webkit-print-color-adjust:exact;print-color-adjust:exact}}
)CSS";

// Highlights a tour of the map while its row is under the pointer, pins it
// (and zooms the map to it) on a click, and zooms to a centre chosen in the
// route filter; a click on a tour picks its first row.
const char* const kMapScript = R"JS(
(function(){
  var svg=document.getElementById('route-map');
  var table=document.getElementById('route-table');
  if(!svg||!table)return;
  var home=svg.getAttribute('viewBox');
  var tours={};
  Array.prototype.forEach.call(svg.querySelectorAll('.tour'),function(p){tours[p.getAttribute('data-vehicle')]=p;});
  var picked=null,pickedRow=null;
  function zoom(els){
    var x0=Infinity,y0=Infinity,x1=-Infinity,y1=-Infinity;
    els.forEach(function(e){var b=e.getBBox();x0=Math.min(x0,b.x);y0=Math.min(y0,b.y);x1=Math.max(x1,b.x+b.width);y1=Math.max(y1,b.y+b.height);});
    if(!isFinite(x0)){svg.setAttribute('viewBox',home);return;}
    var w=Math.max((x1-x0)*1.3,(y1-y0)*1.3*2,40),h=w/2,cx=(x0+x1)/2,cy=(y0+y1)/2;
    svg.setAttribute('viewBox',(cx-w/2).toFixed(1)+' '+(cy-h/2).toFixed(1)+' '+w.toFixed(1)+' '+h.toFixed(1));
  }
  function rowOf(el){while(el&&el.tagName!=='TR')el=el.parentNode;return el&&el.parentNode&&el.parentNode.tagName==='TBODY'?el:null;}
  function pick(row){
    if(pickedRow)pickedRow.classList.remove('sel');
    if(picked)picked.classList.remove('sel');
    var v=row?row.getAttribute('data-vehicle'):null;
    if(!row||(picked&&picked===tours[v])){picked=null;pickedRow=null;return;}
    pickedRow=row;row.classList.add('sel');
    picked=tours[v]||null;
    if(picked){picked.classList.add('sel');zoom([picked]);}
  }
  table.addEventListener('mouseover',function(e){var r=rowOf(e.target);var p=r&&tours[r.getAttribute('data-vehicle')];if(p)p.classList.add('hl');});
  table.addEventListener('mouseout',function(e){var r=rowOf(e.target);var p=r&&tours[r.getAttribute('data-vehicle')];if(p)p.classList.remove('hl');});
  table.addEventListener('click',function(e){pick(rowOf(e.target));});
  svg.addEventListener('click',function(e){
    var v=e.target.getAttribute&&e.target.getAttribute('data-vehicle');
    if(!v)return;
    var row=table.querySelector('tbody tr[data-vehicle="'+v.replace(/["\\]/g,'\\$&')+'"]');
    if(row){pick(row);row.scrollIntoView({block:'nearest'});}
  });
  var centre=document.getElementById('route-centre');
  if(centre)centre.addEventListener('change',function(){
    var c=centre.value,on=[];
    svg.classList.toggle('focus',c!=='');
    Object.keys(tours).forEach(function(v){var p=tours[v];var m=c!==''&&p.getAttribute('data-centre')===c;p.classList.toggle('on',m);if(m)on.push(p);});
    if(c==='')svg.setAttribute('viewBox',home);else zoom(on);
  });
  var reset=document.getElementById('map-reset');
  if(reset)reset.addEventListener('click',function(){pick(null);svg.setAttribute('viewBox',home);});
})();
)JS";

std::string one_decimal(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

// The map: country outline, stores, tours (route modes) and centres, each
// centre's tours in its colour.
std::string render_map(const ReportData& rd, const std::vector<const Row*>& centres) {
  if (rd.district_master.empty()) return "";
  std::map<std::string, std::size_t> colour;  // centre -> colour index
  for (const Row* c : centres)
    colour.emplace(normalize_id_text(first_of(*c, {"DepotID", "Depot"})), colour.size());
  auto dot = [](const SnapshotMasterEntry& e) { return "M " + report::map_point(e.lon, e.lat) + " h0"; };

  std::string svg;
  for (const std::string& ring : report::country_outline_paths())
    svg += "<path class=\"country\" d=\"" + ring + "\"/>\n";

  // stores: those the tours visit, or in summary mode every store of the snapshot
  std::set<std::string> shown;
  if (rd.routes) {
    for (const Row& r : rd.route_rows) {
      std::string id = normalize_id_text(first_of(r, {"StoreID"}));
      if (!id.empty()) shown.insert(id);
    }
  } else {
    for (const auto& [id, e] : rd.store_master)
      shown.insert(id);
  }
  std::string dots;
  for (const auto& id : shown)
    if (auto it = rd.store_master.find(id); it != rd.store_master.end()) dots += dot(it->second) + " ";
  if (!dots.empty()) svg += "<path class=\"store-dot\" d=\"" + dots + "\"/>\n";

  // tours in the order of their first row, stops by sequence
  std::size_t tour_count = 0;
  if (rd.routes) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Row*>> by_vehicle;
    for (const Row& r : rd.route_rows) {
      std::string v = first_of(r, {"VehicleID"});
      if (v.empty()) continue;
      auto [it, added] = by_vehicle.try_emplace(v);
      if (added) order.push_back(v);
      it->second.push_back(&r);
    }
    for (const auto& v : order) {
      auto& stops = by_vehicle[v];
      std::stable_sort(stops.begin(), stops.end(), [](const Row* a, const Row* b) {
        return number_of(first_of(*a, {"Sequence"})) < number_of(first_of(*b, {"Sequence"}));
      });
      const std::string depot_text = first_of(*stops.front(), {"Depot"});
      const std::string depot = normalize_id_text(depot_text);
      auto centre = rd.district_master.find(depot);
      if (centre == rd.district_master.end()) continue;
      std::string points = report::map_point(centre->second.lon, centre->second.lat);
      std::size_t visited = 0;
      double km = 0;
      for (const Row* s : stops) {
        km = std::max(km, number_of(first_of(*s, {"CumulativeKm"})));
        auto store = rd.store_master.find(normalize_id_text(first_of(*s, {"StoreID"})));
        if (store == rd.store_master.end()) continue;
        points += " " + report::map_point(store->second.lon, store->second.lat);
        ++visited;
      }
      if (visited == 0) continue;
      points += " " + report::map_point(centre->second.lon, centre->second.lat);
      const auto k = colour.count(depot) ? colour[depot] % 10 : 0;
      svg += "<polyline class=\"tour k" + std::to_string(k) + "\" data-vehicle=\"" + html_escape(v) +
             "\" data-centre=\"" + html_escape(depot_text) + "\" points=\"" + points + "\"><title>" + html_escape(v) +
             " · " + html_escape(depot) + " · " + format_tr_whole(static_cast<double>(visited)) + " durak · " +
             format_tr_decimal(km) + " km</title></polyline>\n";
      ++tour_count;
    }
  }

  // centres, sized by their tours (route modes) or their lower bound
  const char* size_column = rd.routes ? "ActualVehicles" : "RequiredVehicles_LB";
  double largest = 1;
  for (const Row* c : centres)
    largest = std::max(largest, number_of(first_of(*c, {size_column, "RouteCount"})));
  std::string legend;
  for (const Row* c : centres) {
    const std::string id = normalize_id_text(first_of(*c, {"DepotID", "Depot"}));
    auto it = rd.district_master.find(id);
    if (it == rd.district_master.end()) continue;
    const double value = number_of(first_of(*c, {size_column, "RouteCount"}));
    const double size = 10 + std::sqrt(value / largest) * 14;
    const std::string k = rd.routes ? std::to_string(colour[id] % 10) : "0";
    svg += "<g><title>" + html_escape(centre_label(*c)) + " · " + html_escape(id) + " · " + format_tr_whole(value) +
           (rd.routes ? " tur" : " alt sınır") + "</title><path class=\"centre-ring\" stroke-width=\"" +
           one_decimal(size + 4) + "\" d=\"" + dot(it->second) + "\"/><path class=\"centre-dot k" + k +
           "\" stroke-width=\"" + one_decimal(size) + "\" d=\"" + dot(it->second) + "\"/></g>\n";
    if (rd.routes) legend += "<span><i class=\"i" + k + "\"></i>" + html_escape(centre_label(*c)) + "</span>";
  }

  std::string h = report::section_open(
      "map", rd.routes ? "Rota haritası" : "Merkez haritası",
      rd.routes ? "Her çizgi bir turu (merkez → mağazalar → merkez, kuş uçuşu) gösterir; renkler merkezleri ayırır. "
                  "Tablodaki bir satırın üzerine gelindiğinde turu vurgulanır, tıklandığında harita tura yakınlaşır."
                : "Daire büyüklüğü merkezin araç/tur alt sınırını, gri noktalar koşu ağındaki mağazaları gösterir.");
  if (rd.routes)
    h += "<div class=\"map-tools\"><button type=\"button\" id=\"map-reset\">Tüm harita</button><span>" +
         format_tr_whole(static_cast<double>(tour_count)) + " tur · " +
         format_tr_whole(static_cast<double>(shown.size())) + " mağaza</span></div>\n";
  // Many tours draw fainter, so that the centres' areas stay readable.
  h += std::string("<div class=\"map-wrap\"><svg class=\"route-map") + (tour_count > 800 ? " dense" : "") +
       "\" id=\"route-map\" viewBox=\"0 0 860 430\" role=\"img\" "
       "aria-label=\"Türkiye üzerinde merkezler, mağazalar ve turlar\" xmlns=\"http://www.w3.org/2000/svg\">\n" +
       svg + "</svg></div>\n<div class=\"map-legend\">" + legend + "</div>\n</section>\n";
  return h;
}

std::string render(const ReportData& rd) {
  const Json& m = rd.metrics;
  const std::string mode_label = stage2_mode_label(rd.mode);
  std::string h;
  h.reserve(64 * 1024 + rd.route_rows.size() * 700);
  h += report::page_open("Velotrasan Stage 2 Yönetim Raporu · " + rd.month, kStyle, report::CSP_INLINE_ONLY);
  h += report::header_band(
      "TAMSEL · ROTA VE ARAÇ PLANLAMA", "Stage 2 Yönetim Raporu · " + rd.month,
      mode_label + " sonuçlarını merkez, araç/tur, ziyaret, palet ve mesafe göstergeleriyle özetler.",
      {"Koşu: " + rd.run_id, "Kaynak Stage 1: " + report::run_tag(rd.source_run), mode_label});
  h += "<main class=\"wrap s2\">\n";

  // key figures
  h += report::section_open("summary", "Yönetici özeti", "Seçilen ay ve Stage 1 ağı için planlama ölçeği.");
  h += "<div class=\"figures\">";
  h += report::figure_card("Planlama dönemi", rd.month);
  h += report::figure_card("Kapsanan merkez", format_tr_whole(metric(m, "depot_count")));
  h += report::figure_card("Talebi olan mağaza", format_tr_whole(metric(m, "store_count")));
  h += report::figure_card("Aylık palet", format_tr_whole(metric(m, "total_pallet")));
  h += report::figure_card("Toplam ziyaret", format_tr_whole(metric(m, "total_visits")));
  if (rd.routes) {
    h += report::figure_card("Üretilen rota/tur", format_tr_whole(metric(m, "route_count")));
    h += report::figure_card("Toplam mesafe", format_tr_decimal(metric(m, "total_distance_km")) + " km");
  } else {
    h += report::figure_card("Araç/tur alt sınırı", format_tr_whole(metric(m, "required_vehicles_lower_bound")));
    h += report::figure_card("Toplam mesafe", "—");
  }
  h += report::figure_card("Araç kapasitesi", format_tr_whole(rd.capacity) + " palet");
  h += "</div>\n</section>\n";

  // charts
  std::vector<const Row*> centres;
  for (const Row& r : rd.summary)
    if (!is_total(r)) centres.push_back(&r);
  std::vector<report::Bar> first, second;
  for (const Row* c : centres) {
    if (rd.routes) {
      const double tours = number_of(first_of(*c, {"ActualVehicles", "RouteCount"}));
      const double km = number_of(first_of(*c, {"ActualTotalKm", "TotalDistanceKm"}));
      const double bound = number_of(first_of(*c, {"RequiredVehicles_LB"}));
      first.push_back({centre_label(*c), tours, bound,
                       " <span class=\"bar-note\">· alt sınır " + format_tr_whole(bound) + "</span>"});
      second.push_back(
          {centre_label(*c), km, -1, tours > 0 ? " · " + format_tr_decimal(km / tours) + " km/tur" : std::string()});
    } else {
      // The capacity bound as a tick where the visits of one store set a higher bound.
      const double bound = number_of(first_of(*c, {"RequiredVehicles_LB"}));
      const double capacity_bound = number_of(first_of(*c, {"TrucksByCapacity"}));
      if (capacity_bound < bound)
        first.push_back({centre_label(*c), bound, capacity_bound,
                         " <span class=\"bar-note\">· kapasite " + format_tr_whole(capacity_bound) + "</span>"});
      else
        first.push_back({.label = centre_label(*c), .value = bound});
      second.push_back({.label = centre_label(*c), .value = number_of(first_of(*c, {"TotalPallet"}))});
    }
  }
  h += report::section_open("charts", "Merkez karşılaştırması",
                            "Değerler merkez adına karşılık gelen gerçek sayısal etiketlerle gösterilir.");
  h += "<div class=\"charts\">\n";
  if (rd.routes) {
    h += report::bar_chart("Üretilen rota/tur", std::move(first), "tur", 1.0);
    h += report::bar_chart("Toplam mesafe", std::move(second), "km", 1.0);
  } else {
    h += report::bar_chart("Araç/tur alt sınırı", std::move(first), "alt sınır", 1.0);
    h += report::bar_chart("Aylık palet", std::move(second), "palet", 1.0);
  }
  h += "</div>\n</section>\n";

  // centre table
  h += report::section_open("centres", "Merkez sonuçları", "Merkez bazında talep, ziyaret ve çözüm göstergeleri.");
  h += "<div class=\"table-frame centres\"><table>\n<thead><tr><th>Merkez ID</th><th>Merkez</th><th "
       "class=\"num\">Mağaza</th>"
       "<th class=\"num\">Palet</th><th class=\"num\">Ziyaret</th>";
  h += rd.routes ? "<th class=\"num\">Üretilen tur</th><th class=\"num\">Toplam km</th><th>Durum</th><th "
                   "class=\"num\">Grup</th>"
                 : "<th class=\"num\">Maks. mağaza ziyareti</th><th class=\"num\">Kapasite alt sınırı</th><th "
                   "class=\"num\">Araç/tur alt sınırı</th>";
  h += "</tr></thead>\n<tbody>\n";
  for (const Row& r : rd.summary) {
    const bool total = is_total(r);
    const std::string cell = total ? "th" : "td";
    auto add = [&](const std::string& text, bool numeric) {
      h += "<" + cell + (numeric ? " class=\"num\"" : "") + ">" + text + "</" + cell + ">";
    };
    auto whole = [&](std::initializer_list<const char*> columns) {
      add(format_tr_whole(number_of(first_of(r, columns))), true);
    };
    h += total ? "<tr class=\"total\">" : "<tr>";
    add(html_escape(first_of(r, {"DepotID", "Depot"})), false);
    add(html_escape(first_of(r, {"DepotName", "District", "Ilce", "İlçe"})), false);
    whole({"StoreCount"});
    whole({"TotalPallet"});
    whole({"TotalVisits"});
    if (rd.routes) {
      whole({"ActualVehicles", "RouteCount"});
      add(format_tr_decimal(number_of(first_of(r, {"ActualTotalKm", "TotalDistanceKm"}))), true);
      const std::string status = first_of(r, {"Status"});
      add(html_escape(status.empty() ? "SOLVED" : status), false);
      add(html_escape(whole_or_text(first_of(r, {"TotalBatches", "BatchCount"}))), true);
    } else {
      whole({"MaxVisitsSameStore"});
      whole({"TrucksByCapacity"});
      whole({"RequiredVehicles_LB"});
    }
    h += "</tr>\n";
  }
  h += "</tbody>\n</table></div>\n</section>\n";

  h += render_map(rd, centres);

  // route table
  if (rd.routes) {
    std::vector<std::pair<std::string, std::string>> depots;  // (id, name) by first row
    std::set<std::string> seen;
    for (const Row& r : rd.route_rows) {
      std::string id = first_of(r, {"Depot"});
      if (seen.insert(id).second) depots.emplace_back(id, first_of(r, {"DepotName"}));
    }
    h += report::section_open("routes", "Rota ve teslimat planı",
                              "Her satır bir rota adımını gösterir. Boş mağaza satırı aracın merkeze dönüşüdür.");
    h += "<div class=\"filters\"><label>ARA<input type=\"search\" id=\"route-search\" placeholder=\"Merkez, araç veya "
         "mağaza…\"></label><label>MERKEZ<select id=\"route-centre\"><option value=\"\">Tüm merkezler</option>";
    for (const auto& [id, name] : depots)
      h += "<option value=\"" + html_escape(id) + "\">" + html_escape(name.empty() ? id : id + " · " + name) +
           "</option>";
    h += "</select></label><span class=\"counter\" id=\"route-counter\">" +
         format_tr_whole(static_cast<double>(rd.route_rows.size())) +
         " adım</span></div>\n<div class=\"table-frame routes\"><table id=\"route-table\">\n<thead><tr><th>Merkez</th>"
         "<th class=\"num\">Grup</th><th>Tur ID</th><th class=\"num\">Sıra</th><th>Mağaza</th><th "
         "class=\"num\">Ziyaret</th><th class=\"num\">Teslim palet</th><th class=\"num\">Segment km</th><th "
         "class=\"num\">Kümülatif km</th></tr></thead>\n<tbody>\n";
    for (const Row& r : rd.route_rows) {
      const std::string depot = first_of(r, {"Depot"}), name = first_of(r, {"DepotName"});
      const std::string vehicle = first_of(r, {"VehicleID"}), store = first_of(r, {"StoreID"});
      const bool back = store.empty();
      h += std::string(back ? "<tr class=\"return\"" : "<tr") + " data-centre=\"" + html_escape(depot) +
           "\" data-vehicle=\"" + html_escape(vehicle) + "\" data-search=\"" +
           html_escape(report::search_key(depot + " " + name + " " + vehicle + " " + store)) + "\"><td><strong>" +
           html_escape(depot) + "</strong><div class=\"id\">" + html_escape(name) + "</div></td><td class=\"num\">" +
           html_escape(whole_or_text(first_of(r, {"Batch"}))) + "</td><td>" + html_escape(vehicle) +
           "</td><td class=\"num\">" + html_escape(whole_or_text(first_of(r, {"Sequence"}))) +
           "</td><td class=\"stop\">" + (back ? std::string("Merkeze dönüş") : html_escape(store)) +
           "</td><td class=\"num\">" + html_escape(whole_or_text(first_of(r, {"VisitNo"}))) +
           "</td><td class=\"num\">" + format_tr_whole(number_of(first_of(r, {"DeliveredPallet"}))) +
           "</td><td class=\"num\">" + format_tr_decimal(number_of(first_of(r, {"SegmentKm"}))) +
           "</td><td class=\"num\">" + format_tr_decimal(number_of(first_of(r, {"CumulativeKm"}))) + "</td></tr>\n";
    }
    h += "</tbody>\n</table></div>\n</section>\n";
  }

  // reading notes and sources
  h += "<section class=\"card\" id=\"notes\"><h2>Yorumlama ve izlenebilirlik</h2>\n<div class=\"two-col\">\n<div><h3>"
       "Nasıl okunmalı?</h3><ul>\n<li>Bu sonuç yalnız kaynak Stage 1 koşusunun değişmez veri snapshot’ına "
       "dayanır.</li>\n<li>Hızlı özet bir rota çözümü değil, kapasite ve ziyaret kurallarına dayalı matematiksel alt "
       "sınırdır.</li>\n<li>Gerçek rota modunda “üretilen tur”, fiziksel filo büyüklüğü değildir; vardiya ve araçların "
       "gün içinde yeniden kullanımı ayrıca planlanmalıdır.</li>\n<li>Her ziyaret araç kapasitesini aşmayacak biçimde "
       "bölünür; aynı mağaza aynı turda tekrarlanmaz.</li>\n</ul>";
  if (rd.routes)
    h += "<p class=\"note\"><strong>Önemli:</strong> Toplam tur sayısını doğrudan satın alınacak araç sayısı olarak "
         "kullanmayın.</p>";
  h += "</div>\n<div><h3>Raporun teknik çıktı kaynakları</h3>" + report::sources_table(rd.sources) +
       "</div>\n</div>\n</section>\n";

  h += "<footer>Velotrasan yerel optimizasyon uygulaması · Stage 2 · Koşu " + html_escape(rd.run_id) +
       "</footer>\n</main>\n";
  std::string script;
  if (rd.routes)
    script =
        report::table_filter_script(
            {"route-search", "#route-table tbody tr", "route-counter", " adım", {{"route-centre", "data-centre"}}}) +
        kMapScript;
  h += report::page_close(script);
  return h;
}

}  // namespace

std::string stage2_mode_label(ScenarioMode mode) {
  switch (mode) {
    case ScenarioMode::all_depots_summary: return "Hızlı kapasite özeti";
    case ScenarioMode::all_depots_actual: return "Tüm merkezler gerçek rota";
    case ScenarioMode::single_depot: return "Tek merkez gerçek rota";
    default: return to_string(mode);
  }
}

std::string stage2_report_file_name(int year, const std::string& month, const std::string& run_id) {
  return "Velotrasan_Stage2_Yonetim_Raporu_" + std::to_string(year) + "_" + month + "_" + report::run_tag(run_id) +
         ".html";
}

GeneratedReport generate_stage2_management_report(const ScenarioRequest& scenario, const fs::path& run_dir,
                                                  const RunResult& result) {
  ReportData data = build_report_data(scenario, run_dir, result);
  return report::write_report_file(resolve_path(run_dir),
                                   stage2_report_file_name(scenario.year(), data.month, data.run_id), render(data));
}

}  // namespace velotrasan
