/*
 * Builds the Stage 2 management report as one self-contained HTML page. build_report_data checks
 * the run's stage and Results folder and reads the summary CSV; in route modes it also reads the
 * routes CSV, checking each file against its recorded hash. It then fixes the month and the
 * snapshot coordinates. render writes key figures, charts, the centre table, the map section and
 * an empty route table. page_data packs route rows and map geometry into a JSON block, and the
 * embedded script draws the table rows and the canvas map from it.
 */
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
  // Each row maps the trimmed header name to its field.
  std::vector<Row> rows;
  // The name, hash and size of the exact bytes that were parsed.
  report::SourceFile source;
};

// Filled once by build_report_data and only read afterwards by render and page_data.
struct ReportData {
  std::string run_id;
  std::string month;
  ScenarioMode mode = ScenarioMode::all_depots_summary;
  bool routes = false;  // a route mode
  // The scenario's source run id, else the metrics' source_run_id text, which may be empty.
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

// Only these two modes read a routes CSV, list route rows and draw tours. Every other mode is
// treated as a capacity summary.
bool is_route_mode(ScenarioMode mode) {
  return mode == ScenarioMode::all_depots_actual || mode == ScenarioMode::single_depot;
}

// ---- values ------------------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) {
  // A leading '+' is stripped because from_chars rejects it. The whole trimmed text must be
  // consumed, so " +3.0 " gives 3 while "12,5" and "12 palet" give nothing. Parsed infinities and
  // NaN are refused by the isfinite test.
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

// A metric may arrive as a JSON number or as text. A missing key, another type, unparsable text or
// a non-finite value all show as 0.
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

// Only string values count, so a numeric value reads as empty text.
std::string metric_text(const Json& metrics, const char* key) {
  auto it = metrics.find(key);
  return it != metrics.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first non-empty value among `columns` ("" when none).
std::string first_of(const Row& row, std::initializer_list<const char*> columns) {
  for (const char* c : columns) {
    auto it = row.find(c);
    // Values are trimmed before the emptiness test, so a cell of spaces falls through to the next
    // column. For example, DepotName " " and District "Merkez A" give "Merkez A".
    if (it != row.end() && !trim_unicode_whitespace(it->second).empty())
      return std::string(trim_unicode_whitespace(it->second));
  }
  return "";
}

// A whole number as a whole number, any other text as written.
std::string whole_or_text(const std::string& text) {
  // Only fully numeric text is reformatted, so "12 palet" stays as written.
  auto v = parse_number(text);
  return v ? format_tr_whole(*v) : std::string(trim_unicode_whitespace(text));
}

// The summary's total row has DepotID "toplam" in any ASCII case. It is drawn with header cells
// and kept out of the charts, colours and map markers.
bool is_total(const Row& row) { return ascii_lower(first_of(row, {"DepotID"})) == "toplam"; }

std::string centre_label(const Row& row) {
  std::string label = first_of(row, {"DepotName", "District", "Ilce", "DepotID"});
  // The label falls back from the name through the district columns to the id, then to a fixed
  // word, so bars and legend entries never have an empty label.
  return label.empty() ? "Merkez" : label;
}

// ---- inputs ------------------------------------------------------------------------

const RunArtifact* first_artifact(const RunResult& result, RunArtifactKind kind) {
  // Only the first artifact of a kind is used; later ones of the same kind are ignored.
  for (const auto& a : result.artifacts)
    if (a.kind() == kind) return &a;
  return nullptr;
}

CsvInput read_artifact(const fs::path& run_dir, const fs::path& results, const RunArtifact& artifact) {
  const std::string missing = "Stage 2 rapor girdisi bulunamadı: " + artifact.name();
  fs::path path;
  try {
    // The artifact's path is resolved against the run folder but must land inside Results. A path
    // outside it is reported as a missing input, not as a ValueError.
    path = ensure_within(results, run_dir / artifact.relative_path());
  } catch (const ValueError&) {
    throw NotFoundError(missing);
  }
  std::error_code ec;
  // The Results folder itself, a non-regular file, or a file whose name differs from the
  // artifact's recorded name all count as missing.
  if (path == results || !fs::is_regular_file(path, ec) || path.filename().string() != artifact.name())
    throw NotFoundError(missing);
  // The bytes checked are the bytes read.
  const std::string bytes = read_file(path);
  CsvInput input;
  input.source = {artifact.name(), sha256_bytes(bytes), bytes.size()};
  // The hash is compared only when the artifact records one; a record without a hash is accepted
  // as read.
  if (artifact.sha256() && *artifact.sha256() != input.source.sha256)
    throw ValueError("Stage 2 rapor girdisi hash doğrulamasını geçemedi: " + artifact.name());
  io::CsvTable table = io::parse_csv_table(bytes);
  std::vector<std::string> header;
  bool any = false;
  for (const auto& h : table.header) {
    header.emplace_back(trim_unicode_whitespace(h));
    any = any || !header.back().empty();
  }
  // A header whose names are all empty after trimming is refused, since no row could then hold a
  // value.
  if (!any) throw ValueError(artifact.name() + " başlık içermiyor.");
  for (const auto& fields : table.rows) {
    Row row;
    // Columns with an empty header are dropped. Short rows are padded with empty text and fields
    // beyond the header are ignored. With two equal header names, the later column's value wins.
    for (std::size_t i = 0; i < header.size(); ++i)
      if (!header[i].empty()) row[header[i]] = i < fields.size() ? fields[i] : std::string();
    input.rows.push_back(std::move(row));
  }
  return input;
}

// The month of the report: the run's metric when it is a month text, else
// the scenario's year and month.
std::string report_month(const ScenarioRequest& scenario, const Json& metrics) {
  // The recorded month must be four digits, a dash and a month of 01 to 12. A month part of 13 or
  // 00 fails the match and falls through to the scenario.
  static const std::regex pattern(R"(^\d{4}-(0[1-9]|1[0-2])$)");
  const std::string recorded = metric_text(metrics, "month");
  if (std::regex_match(recorded, pattern)) return recorded;
  const auto& month = scenario.parameters().month();
  // A missing or out-of-range scenario month throws rather than printing an invalid month.
  if (!month || *month < 1 || *month > 12)
    throw ValueError("Stage 2 ayı YYYY-MM biçiminde ve senaryo yılıyla uyumlu olmalıdır.");
  char buffer[16];
  // The year is zero-padded to four digits and the month to two, joined by a dash like the
  // recorded form.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d", scenario.year(), *month);
  return buffer;
}

ReportData build_report_data(const ScenarioRequest& scenario, const fs::path& run_dir, const RunResult& result) {
  // 1.-2. stage and folders
  if (scenario.stage() != RunStage::stage2)
    throw ValueError("Stage 2 raporu yalnız Stage 2 koşuları için üretilebilir.");
  // Resolving the run folder gives run_id as its last component. Artifact paths and the Results
  // check also resolve against this same base.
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
  // A route mode without a routes artifact still renders, with no route rows, an empty table and
  // no tours.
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
#route-table{table-layout:fixed;min-width:960px}
#route-table td{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;height:44px}
#route-table td .id{overflow:hidden;text-overflow:ellipsis}
#route-table tr.gap td{padding:0;border:0;height:auto}
tr.return td{color:var(--muted);background:#fafcfb}
tr.return td.stop{font-style:italic}
#route-table tbody tr.r{cursor:pointer}
#route-table tbody tr.r:hover td{background:var(--mint)}
#route-table tbody tr.sel td{background:#fff4d6}
.note{background:#fff4d6;border-left:4px solid var(--yellow);padding:10px 14px;border-radius:8px}
.bar-note{color:var(--orange)}
.map-wrap{position:relative;background:var(--soft);border:1px solid var(--line);border-radius:10px;overflow:hidden}
canvas.route-map{display:block;width:100%;aspect-ratio:2/1;height:auto}
canvas.route-map-top{position:absolute;left:0;top:0;width:100%;height:100%;cursor:pointer}
.map-tip{position:absolute;pointer-events:none;background:rgba(23,37,31,.92);color:#fff;font-size:12px;padding:4px 8px;border-radius:6px;white-space:nowrap}
.map-tools{display:flex;gap:12px;align-items:center;margin:0 0 10px;color:var(--muted);font-size:13px}
.map-tools button{font:inherit;padding:5px 12px;border:1px solid var(--line);border-radius:8px;background:#fff;cursor:pointer}
.map-legend{display:flex;flex-wrap:wrap;gap:6px 14px;margin-top:10px;font-size:12px;color:var(--muted)}
.map-legend i{display:inline-block;width:14px;height:4px;border-radius:2px;margin-right:5px;vertical-align:middle}
.print-note{display:none}
@media print{.table-frame.routes{max-height:none;overflow:visible}.map-tools{display:none}section.card{break-inside:avoid-page}
section#routes{break-inside:auto}header.band{-webkit-print-color-adjust:exact;print-color-adjust:exact}
.print-note{display:block;color:var(--muted)}#route-table{min-width:0}}
)CSS";

// The page's script. It reads the data block (route rows as columns, the
// map) and draws on demand: the route table shows only the rows in view of
// its scroll frame, filtered by the search field and the centre selector;
// the map is drawn on a canvas, a tour under the pointer (in the table or on
// the map) is highlighted on a second canvas above it, a click pins the tour
// and zooms to it, a chosen centre brings its tours forward. Before printing
// the table holds the filtered rows (at most PRINT_LIMIT).
const char* const kPageScript = R"JS(
(function(){
var dataEl=document.getElementById('report-data');
if(!dataEl)return;
var D=JSON.parse(dataEl.textContent),PRINT_LIMIT=5000;
function esc(s){return String(s).replace(/[&<>"']/g,function(c){return '&#'+c.charCodeAt(0)+';';});}
function group(n){return String(n).replace(/\B(?=(\d{3})+(?!\d))/g,'.');}
function whole(v){return typeof v==='number'?trScaled(v,0):v;}
function dec(v){return typeof v==='number'?trScaled(v,1):v;}
var R=D.rows||null,N=R?R.c.length:0,C=D.centres||[],V=D.vehicles||[],S=D.stores||[];
var picked=-1,pickedRow=-1,map=null,table=null;
(function(){
  var M=D.map,cv=document.getElementById('route-map'),top=document.getElementById('route-map-top'),tip=document.getElementById('map-tip');
  if(!M||!cv||!top)return;
  var HOME=[0,0,860,430],view=HOME.slice(),focus='',hover=-1,colours=M.colours;
  var rings=M.outline.map(function(d){return d.replace(/[MLZ]/g,' ').trim().split(/\s+/).map(Number);});
  var tours=[],tourOf={};
  if(R){
    var rowsOf={},order=[];
    for(var i=0;i<N;i++){var v=R.v[i];if(V[v]==='')continue;if(!rowsOf[v]){rowsOf[v]=[];order.push(v);}rowsOf[v].push(i);}
    var seq=function(i){var q=R.q[i];return typeof q==='number'?q:0;};
    order.forEach(function(v){
      var rs=rowsOf[v].slice().sort(function(a,b){return seq(a)-seq(b);});
      var c=C[R.c[rs[0]]];
      if(c[3]==null)return;
      var cx=c[3]/10,cy=c[4]/10,pts=[cx,cy],visited=0,km=0;
      rs.forEach(function(i){
        var u=R.u[i];if(typeof u==='number'&&u>km)km=u;
        var s=R.s[i];if(s<0||M.sx[s]==null)return;
        pts.push(M.sx[s]/10,M.sy[s]/10);visited++;
      });
      if(!visited)return;
      pts.push(cx,cy);
      var box=[Infinity,Infinity,-Infinity,-Infinity];
      for(var k=0;k<pts.length;k+=2){box[0]=Math.min(box[0],pts[k]);box[1]=Math.min(box[1],pts[k+1]);box[2]=Math.max(box[2],pts[k]);box[3]=Math.max(box[3],pts[k+1]);}
      tourOf[v]=tours.length;
      tours.push({v:v,pts:pts,colour:c[5],centre:c[0],box:box,title:V[v]+' · '+c[0]+' · '+group(visited)+' durak · '+trScaled(km,1)+' km'});
    });
  }
  var dense=tours.length>800;
  function ratio(){return window.devicePixelRatio||1;}
  function fit(){
    var w=cv.clientWidth||860,W=Math.max(1,Math.round(w*ratio())),H=Math.max(1,Math.round(w/2*ratio()));
    if(cv.width!==W||cv.height!==H){cv.width=top.width=W;cv.height=top.height=H;}
  }
  function unit(){return view[2]/cv.width*ratio();}
  function place(g){var s=cv.width/view[2];g.setTransform(s,0,0,s,-view[0]*s,-view[1]*s);g.lineJoin='round';g.lineCap='round';}
  function trace(g,p){g.moveTo(p[0],p[1]);for(var j=2;j<p.length;j+=2)g.lineTo(p[j],p[j+1]);}
  function drawBase(){
    fit();
    var g=cv.getContext('2d'),u=unit();
    g.setTransform(1,0,0,1,0,0);g.clearRect(0,0,cv.width,cv.height);place(g);
    g.beginPath();rings.forEach(function(r){trace(g,r);g.closePath();});
    g.fillStyle='#f9fbfa';g.fill();g.strokeStyle='#839d90';g.lineWidth=1.2*u;g.stroke();
    var d=M.dots,r=1.75*u;g.fillStyle='#8aa397';g.beginPath();
    for(var k=0;k<d.length;k+=2){var x=d[k]/10,y=d[k+1]/10;g.moveTo(x+r,y);g.arc(x,y,r,0,2*Math.PI);}
    g.fill();
    var by={};tours.forEach(function(t){(by[t.colour]||(by[t.colour]=[])).push(t);});
    g.lineWidth=(dense?1:1.4)*u;
    [false,true].forEach(function(front){
      Object.keys(by).forEach(function(k){
        var list=by[k].filter(function(t){return focus===''?!front:(t.centre===focus)===front;});
        if(!list.length)return;
        g.globalAlpha=focus===''?(dense?0.22:0.55):(front?0.75:0.08);
        g.strokeStyle=colours[k];g.beginPath();list.forEach(function(t){trace(g,t.pts);});g.stroke();
      });
    });
    g.globalAlpha=1;
    M.markers.forEach(function(m){
      var x=m[0]/10,y=m[1]/10,s=m[2]/10;
      g.beginPath();g.arc(x,y,(s+4)/2*u,0,2*Math.PI);g.fillStyle='#fff';g.fill();
      g.globalAlpha=0.95;g.beginPath();g.arc(x,y,s/2*u,0,2*Math.PI);g.fillStyle=colours[m[3]];g.fill();g.globalAlpha=1;
    });
  }
  function drawTop(){
    var g=top.getContext('2d');g.setTransform(1,0,0,1,0,0);g.clearRect(0,0,top.width,top.height);
    var list=[picked,hover].filter(function(v,i,a){return v>=0&&tourOf[v]!=null&&a.indexOf(v)===i;}).map(function(v){return tours[tourOf[v]];});
    if(!list.length)return;
    place(g);var u=unit();
    g.strokeStyle='#17251f';g.lineWidth=3.5*u;g.beginPath();list.forEach(function(t){trace(g,t.pts);});g.stroke();
    g.fillStyle='#17251f';g.beginPath();
    list.forEach(function(t){for(var k=2;k<t.pts.length-2;k+=2){g.moveTo(t.pts[k]+3*u,t.pts[k+1]);g.arc(t.pts[k],t.pts[k+1],3*u,0,2*Math.PI);}});
    g.fill();
  }
  function zoom(box){
    if(!box||!isFinite(box[0])){view=HOME.slice();return;}
    var w=Math.max((box[2]-box[0])*1.3,(box[3]-box[1])*1.3*2,40),h=w/2,cx=(box[0]+box[2])/2,cy=(box[1]+box[3])/2;
    view=[cx-w/2,cy-h/2,w,h];
  }
  function at(e){var b=top.getBoundingClientRect();return [view[0]+(e.clientX-b.left)/b.width*view[2],view[1]+(e.clientY-b.top)/b.height*view[3],b,e.clientX-b.left,e.clientY-b.top];}
  function nearestTour(x,y,tol){
    var best=-1,bd=tol*tol;
    for(var t=0;t<tours.length;t++){
      var T=tours[t],b=T.box;
      if(x<b[0]-tol||x>b[2]+tol||y<b[1]-tol||y>b[3]+tol)continue;
      if(focus!==''&&T.centre!==focus)continue;
      var p=T.pts;
      for(var k=0;k+3<p.length;k+=2){
        var ax=p[k],ay=p[k+1],dx=p[k+2]-ax,dy=p[k+3]-ay,l=dx*dx+dy*dy,f=l?Math.max(0,Math.min(1,((x-ax)*dx+(y-ay)*dy)/l)):0;
        var ex=ax+f*dx-x,ey=ay+f*dy-y,dd=ex*ex+ey*ey;
        if(dd<bd){bd=dd;best=t;}
      }
    }
    return best;
  }
  function nearestMarker(x,y){
    var u=unit();
    for(var i=M.markers.length-1;i>=0;i--){var m=M.markers[i],r=(m[2]/10/2+2)*u,dx=m[0]/10-x,dy=m[1]/10-y;if(dx*dx+dy*dy<=r*r)return m;}
    return null;
  }
  var pending=null;
  top.addEventListener('mousemove',function(e){
    var first=pending===null;pending=e;
    if(first)requestAnimationFrame(function(){
      var p=at(pending);pending=null;
      var m=nearestMarker(p[0],p[1]),t=m?-1:nearestTour(p[0],p[1],5*unit()),text=m?m[4]:t>=0?tours[t].title:'';
      var v=t>=0?tours[t].v:-1;
      if(v!==hover){hover=v;drawTop();}
      if(tip){tip.hidden=!text;tip.textContent=text;tip.style.left=Math.min(p[3]+12,p[2].width-tip.offsetWidth-4)+'px';tip.style.top=(p[4]+14)+'px';}
    });
  });
  top.addEventListener('mouseleave',function(){if(tip)tip.hidden=true;if(hover>=0){hover=-1;drawTop();}});
  top.addEventListener('click',function(e){
    var p=at(e),t=nearestTour(p[0],p[1],5*unit());
    if(t>=0&&table)table.show(tours[t].v);else if(t>=0)map.pick(tours[t].v);
  });
  var reset=document.getElementById('map-reset');
  if(reset)reset.addEventListener('click',function(){picked=-1;pickedRow=-1;view=HOME.slice();drawBase();drawTop();if(table)table.paint();});
  var again=null;
  window.addEventListener('resize',function(){if(again===null)again=requestAnimationFrame(function(){again=null;drawBase();drawTop();});});
  map={
    hover:function(v){if(v!==hover){hover=v;drawTop();}},
    pick:function(v){picked=v;if(v>=0&&tourOf[v]!=null){zoom(tours[tourOf[v]].box);drawBase();}drawTop();},
    focus:function(c){
      focus=c;
      if(c===''){view=HOME.slice();}
      else{var b=[Infinity,Infinity,-Infinity,-Infinity];tours.forEach(function(t){if(t.centre!==c)return;b[0]=Math.min(b[0],t.box[0]);b[1]=Math.min(b[1],t.box[1]);b[2]=Math.max(b[2],t.box[2]);b[3]=Math.max(b[3],t.box[3]);});zoom(b);}
      drawBase();drawTop();
    }
  };
  drawBase();
})();
(function(){
  var body=document.getElementById('route-body'),frame=document.getElementById('route-frame');
  if(!R||!body||!frame)return;
  var search=document.getElementById('route-search'),centre=document.getElementById('route-centre');
  var counter=document.getElementById('route-counter'),note=document.getElementById('route-print-note');
  var list=new Int32Array(N),len=N,RH=45,keys=null,printing=false;
  for(var i=0;i<N;i++)list[i]=i;
  function row(i){
    var c=C[R.c[i]],s=R.s[i],back=s<0;
    return '<tr class="r'+(back?' return':'')+(i===pickedRow?' sel':'')+'" data-i="'+i+'"><td><strong>'+esc(c[0])+
      '</strong><div class="id">'+esc(c[1])+'</div></td><td class="num">'+esc(whole(R.b[i]))+'</td><td>'+esc(V[R.v[i]])+
      '</td><td class="num">'+esc(whole(R.q[i]))+'</td><td class="stop">'+(back?'Merkeze dönüş':esc(S[s]))+
      '</td><td class="num">'+esc(whole(R.n[i]))+'</td><td class="num">'+esc(whole(R.p[i]))+'</td><td class="num">'+
      esc(dec(R.k[i]))+'</td><td class="num">'+esc(dec(R.u[i]))+'</td></tr>';
  }
  function gap(h){return '<tr class="gap" aria-hidden="true"><td colspan="9" style="height:'+h+'px"></td></tr>';}
  function paint(){
    if(printing)return;
    var h=frame.clientHeight||620,start=Math.max(0,Math.floor(frame.scrollTop/RH)-8),end=Math.min(len,start+Math.ceil(h/RH)+16),out=[];
    if(start>0)out.push(gap(start*RH));
    for(var j=start;j<end;j++)out.push(row(list[j]));
    if(end<len)out.push(gap((len-end)*RH));
    body.innerHTML=out.join('');
    var first=body.querySelector('tr.r'),rh=first?first.getBoundingClientRect().height:0;
    if(rh>0&&Math.abs(rh-RH)>0.5){RH=rh;paint();}
  }
  function keyOf(i){var s=R.s[i];return C[R.c[i]][2]+' '+D.vehicleKeys[R.v[i]]+' '+(s<0?'':D.storeKeys[s]);}
  function apply(){
    var q=search?searchKey(search.value.trim()):'',c=centre?centre.value:'';
    if(q!==''&&!keys){keys=new Array(N);for(var i=0;i<N;i++)keys[i]=keyOf(i);}
    var ok=C.map(function(x){return c===''||x[0]===c;});
    len=0;
    for(var i=0;i<N;i++){if(!ok[R.c[i]]||(q!==''&&keys[i].indexOf(q)===-1))continue;list[len++]=i;}
    if(counter)counter.textContent=group(len)+' adım';
    frame.scrollTop=0;paint();
  }
  function rowOf(el){while(el&&el!==body&&!(el.tagName==='TR'&&el.hasAttribute('data-i')))el=el.parentNode;return el&&el!==body?Number(el.getAttribute('data-i')):-1;}
  var again=null;
  frame.addEventListener('scroll',function(){if(again===null)again=requestAnimationFrame(function(){again=null;paint();});});
  if(search)search.addEventListener('input',apply);
  if(centre)centre.addEventListener('change',function(){apply();if(map)map.focus(centre.value);});
  body.addEventListener('mouseover',function(e){var i=rowOf(e.target);if(map&&i>=0)map.hover(R.v[i]);});
  body.addEventListener('mouseout',function(e){if(map&&rowOf(e.target)>=0)map.hover(-1);});
  body.addEventListener('click',function(e){
    var i=rowOf(e.target);if(i<0)return;
    if(picked===R.v[i]){picked=-1;pickedRow=-1;}else{picked=R.v[i];pickedRow=i;}
    if(map)map.pick(picked);
    paint();
  });
  window.addEventListener('beforeprint',function(){
    var n=Math.min(len,PRINT_LIMIT),out=[];
    for(var j=0;j<n;j++)out.push(row(list[j]));
    printing=true;body.innerHTML=out.join('');
    if(note)note.textContent=n<len?'Yazdırılan sayfa süzülen '+group(len)+' adımın ilk '+group(n)+' adımını gösterir; diğerleri için merkez veya arama ile süzün.':'';
  });
  window.addEventListener('afterprint',function(){printing=false;if(note)note.textContent='';paint();});
  table={
    paint:paint,
    show:function(v){
      var at=-1;for(var j=0;j<len;j++)if(R.v[list[j]]===v){at=j;break;}
      picked=v;pickedRow=at>=0?list[at]:-1;
      if(map)map.pick(v);
      if(at>=0)frame.scrollTop=Math.max(0,at*RH-frame.clientHeight/2);
      paint();
    }
  };
  paint();
})();
document.body.classList.add('ready');
})();
)JS";

// A map coordinate in tenths of the map's units.
long long map10(double v) { return std::llround(v * 10); }

// A cell shown as a whole number when it is one, else as written: the
// rounded integer, or the text.
void add_whole_or_text(std::string& out, const std::string& text) {
  // Non-numeric cells stay JSON strings, so the script's whole() passes them through unchanged.
  // Numbers become bare integers that whole() formats, or already-formatted text when
  // scaled_integer cannot hold them.
  const auto value = parse_number(text);
  if (!value) {
    out += report::json_text(trim_unicode_whitespace(text));
  } else if (const auto n = report::scaled_integer(*value, 0)) {
    out += std::to_string(*n);
  } else {
    out += report::json_text(format_tr_whole(*value));
  }
}

// A number shown with `places` decimals: its digits as one integer, or the
// formatted text where an integer could not hold it.
void add_scaled(std::string& out, double value, int places) {
  // With one place, 12.3 km is written as 123 and the script's dec() shows it with one decimal.
  // With zero places, the value is written as a whole integer.
  if (const auto n = report::scaled_integer(value, places)) out += std::to_string(*n);
  else out += report::json_text(format_tr_decimal(value, places));
}

// Distinct texts in the order of their first use, each with its index.
struct Dictionary {
  // texts points at the map's own keys. std::map nodes do not move on insertion, so these pointers
  // stay valid while entries are added.
  std::map<std::string, std::size_t> index;
  std::vector<const std::string*> texts;
  std::size_t of(const std::string& text) {
    // A repeated text returns its existing index; for example, A, B, A gives 0, 1, 0.
    auto [it, added] = index.try_emplace(text, texts.size());
    if (added) texts.push_back(&it->first);
    return it->second;
  }
};

// Items are already JSON texts and are joined without further quoting.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? "," : "") + items[i];
  return out + "]";
}

// What the map section shows besides its data.
struct MapFigures {
  // Tours that the map script will draw, counted by the same rule as the script, for the map
  // header.
  std::size_t tours = 0;
  // Store dots with coordinates, one per distinct store.
  std::size_t stores = 0;
  std::string legend;  // html
};

// The page's data block: in the route modes every route row as columns
// (centre, vehicle and store as indices into their lists; whole numbers
// and tenths of kilometres as integers), with the search keys of the
// centres, vehicles and stores; and, when the snapshot's masters are
// readable, the map: country outline, store dots, centre markers, the
// colours and the store coordinates (map units x 10).
std::string page_data(const ReportData& rd, const std::vector<const Row*>& centres, MapFigures& figures) {
  // The map exists exactly when district coordinates were read.
  const bool with_map = !rd.district_master.empty();
  // At least one colour is requested, so colour index 0 is valid even without centres.
  std::vector<std::string> colours = report::centre_colours(std::max<std::size_t>(1, centres.size()));
  std::map<std::string, std::size_t> colour;  // centre -> colour index
  for (const Row* c : centres)
    colour.emplace(normalize_id_text(first_of(*c, {"DepotID", "Depot"})), colour.size());
  auto colour_of = [&](const std::string& id) {
    auto it = colour.find(id);
    return it == colour.end() ? std::size_t{0} : it->second;
  };
  std::string json = "{";

  // Normalized store ids, so they match master keys, and a std::set so each store is drawn once.
  std::set<std::string> shown;  // stores drawn as dots
  // Opened here and closed when the map is written. In the summary mode they stay empty lists.
  std::string store_x = "[", store_y = "[";
  if (rd.routes) {
    // Joining Depot and DepotName with a newline makes the same depot under two names two centre
    // entries.
    Dictionary pairs, vehicles, stores;  // pairs: Depot + '\n' + DepotName
    // Nine parallel column texts in the order of names below, one value per route row each.
    std::string col[9];  // c v b q s n p k u
    for (const Row& r : rd.route_rows) {
      const std::string depot = first_of(r, {"Depot"}), name = first_of(r, {"DepotName"});
      const std::string store = first_of(r, {"StoreID"});
      // col[0] gets a number on every row, so it is empty only before the first row. That decides
      // whether every column needs a comma.
      const char* sep = col[0].empty() ? "" : ",";
      for (auto& c : col) c += sep;
      col[0] += std::to_string(pairs.of(depot + '\n' + name));
      col[1] += std::to_string(vehicles.of(first_of(r, {"VehicleID"})));
      add_whole_or_text(col[2], first_of(r, {"Batch"}));
      add_whole_or_text(col[3], first_of(r, {"Sequence"}));
      // A row without a store is the return to the centre, written as -1. The script shows it as a
      // return row and leaves it off the map.
      col[4] += store.empty() ? std::string("-1") : std::to_string(stores.of(store));
      add_whole_or_text(col[5], first_of(r, {"VisitNo"}));
      // Pallets and kilometres go through number_of, so unparsable text becomes 0. Batch, Sequence
      // and VisitNo instead keep their text.
      add_scaled(col[6], number_of(first_of(r, {"DeliveredPallet"})), 0);
      add_scaled(col[7], number_of(first_of(r, {"SegmentKm"})), 1);
      add_scaled(col[8], number_of(first_of(r, {"CumulativeKm"})), 1);
      if (!store.empty()) shown.insert(normalize_id_text(store));
    }
    static const char* const names[] = {"c", "v", "b", "q", "s", "n", "p", "k", "u"};
    json += "\"rows\":{";
    // This gives, for example, "rows":{"c":[0,0,1],"v":[0,0,1],...}, and every list has one entry
    // per route row.
    for (int i = 0; i < 9; ++i)
      json += std::string(i ? "," : "") + "\"" + names[i] + "\":[" + col[i] + "]";
    json += "},\n\"centres\":[";
    for (std::size_t i = 0; i < pairs.texts.size(); ++i) {
      const std::string& pair = *pairs.texts[i];
      // The pair is split back at the first newline into its depot and name parts.
      const std::size_t cut = pair.find('\n');
      const std::string depot = pair.substr(0, cut), name = pair.substr(cut + 1);
      const std::string id = normalize_id_text(depot);
      auto at = rd.district_master.find(id);
      // Each centre entry is [depot, name, search key, x, y, colour index]. Coordinates are null
      // for a centre without district coordinates, and the script then draws none of its tours.
      json += std::string(i ? "," : "") + "[" + report::json_text(depot) + "," + report::json_text(name) + "," +
              report::json_text(report::search_key(depot + " " + name)) + ",";
      json += at == rd.district_master.end()
                  ? std::string("null,null")
                  : std::to_string(map10(report::map_x(at->second.lon))) + "," +
                        std::to_string(map10(report::map_y(at->second.lat)));
      json += "," + std::to_string(colour_of(id)) + "]";
    }
    json += "],\n\"vehicles\":[";
    std::string keys;
    for (std::size_t i = 0; i < vehicles.texts.size(); ++i) {
      // vehicleKeys is parallel to vehicles, holding the search key at the same index.
      json += (i ? "," : "") + report::json_text(*vehicles.texts[i]);
      keys += (i ? "," : "") + report::json_text(report::search_key(*vehicles.texts[i]));
    }
    json += "],\n\"vehicleKeys\":[" + keys + "],\n\"stores\":[";
    keys.clear();
    for (std::size_t i = 0; i < stores.texts.size(); ++i) {
      const std::string& store = *stores.texts[i];
      json += (i ? "," : "") + report::json_text(store);
      keys += (i ? "," : "") + report::json_text(report::search_key(store));
      auto at = rd.store_master.find(normalize_id_text(store));
      const bool known = at != rd.store_master.end();
      // sx and sy are parallel to stores; null marks a store without coordinates, which the script
      // skips on its tour.
      store_x += std::string(i ? "," : "") + (known ? std::to_string(map10(report::map_x(at->second.lon))) : "null");
      store_y += std::string(i ? "," : "") + (known ? std::to_string(map10(report::map_y(at->second.lat))) : "null");
    }
    json += "],\n\"storeKeys\":[" + keys + "],\n";

    // The tours the map draws: a known centre and at least one known store.
    if (with_map) {
      // This follows the script's tour rule so the header count matches what is drawn. It groups
      // by vehicle, leaving out rows with an empty vehicle.
      std::map<std::string, std::vector<const Row*>> by_vehicle;
      for (const Row& r : rd.route_rows) {
        std::string v = first_of(r, {"VehicleID"});
        if (!v.empty()) by_vehicle[v].push_back(&r);
      }
      for (auto& [v, stops] : by_vehicle) {
        // The centre comes from the row with the lowest Sequence; on a tie the earliest row stays
        // first.
        const Row* first = stops.front();
        for (const Row* s : stops)
          if (number_of(first_of(*s, {"Sequence"})) < number_of(first_of(*first, {"Sequence"}))) first = s;
        // A tour is counted only when its centre has coordinates and at least one of its stops has
        // a known store.
        if (!rd.district_master.count(normalize_id_text(first_of(*first, {"Depot"})))) continue;
        for (const Row* s : stops)
          if (rd.store_master.count(normalize_id_text(first_of(*s, {"StoreID"})))) {
            ++figures.tours;
            break;
          }
      }
    }
  } else {
    // Without route rows, every store in the master is drawn as a dot.
    for (const auto& [id, e] : rd.store_master)
      shown.insert(id);
  }

  if (with_map) {
    std::vector<std::string> outline, colour_texts;
    for (const std::string& ring : report::country_outline_paths())
      outline.push_back(report::json_text(ring));
    for (const auto& c : colours)
      colour_texts.push_back(report::json_text(c));
    std::string dots;
    // Only stores with coordinates become dots, and figures.stores counts exactly those.
    for (const auto& id : shown)
      if (auto it = rd.store_master.find(id); it != rd.store_master.end()) {
        dots += (dots.empty() ? "" : ",") + std::to_string(map10(report::map_x(it->second.lon))) + "," +
                std::to_string(map10(report::map_y(it->second.lat)));
        ++figures.stores;
      }
    // centres, sized by their tours (route modes) or their lower bound
    const char* size_column = rd.routes ? "ActualVehicles" : "RequiredVehicles_LB";
    // Starting at 1 keeps the ratio below finite when every value is 0.
    double largest = 1;
    for (const Row* c : centres)
      largest = std::max(largest, number_of(first_of(*c, {size_column, "RouteCount"})));
    std::vector<std::string> markers;
    for (const Row* c : centres) {
      const std::string id = normalize_id_text(first_of(*c, {"DepotID", "Depot"}));
      auto it = rd.district_master.find(id);
      if (it == rd.district_master.end()) continue;
      const double value = number_of(first_of(*c, {size_column, "RouteCount"}));
      // The largest centre gets 24, one with a quarter of that value gets 10 + 0.5 × 14 = 17, and
      // a zero value gets 10.
      const double size = 10 + std::sqrt(value / largest) * 14;
      // In the summary mode every marker uses colour 0 and no legend is built.
      const std::size_t k = rd.routes ? colour_of(id) : 0;
      // Each marker is [x, y, size, colour index, tooltip], with size also scaled by ten.
      markers.push_back("[" + std::to_string(map10(report::map_x(it->second.lon))) + "," +
                        std::to_string(map10(report::map_y(it->second.lat))) + "," + std::to_string(map10(size)) +
                        "," + std::to_string(k) + "," +
                        report::json_text(centre_label(*c) + " · " + id + " · " + format_tr_whole(value) +
                                          (rd.routes ? " tur" : " alt sınır")) +
                        "]");
      if (rd.routes)
        figures.legend +=
            "<span><i style=\"background:" + colours[k] + "\"></i>" + html_escape(centre_label(*c)) + "</span>";
    }
    json += "\"map\":{\"outline\":" + json_list(outline) + ",\"colours\":" + json_list(colour_texts) +
            ",\n\"markers\":" + json_list(markers) + ",\n\"dots\":[" + dots + "],\n\"sx\":" + store_x +
            "],\n\"sy\":" + store_y + "]}";
  }
  // A route mode without a map leaves the block ending in "],\n" after storeKeys, and the last two
  // characters are cut. In the summary mode without a map the block is just "{", so it becomes
  // "{}".
  if (json.size() > 1 && json.back() == '\n') json.resize(json.size() - 2);  // a trailing ",\n"
  return json + "}";
}

// The map section (none without the snapshot's masters).
std::string render_map(const ReportData& rd, const MapFigures& figures) {
  // Without district coordinates no data for the map is written either, so the section is left out
  // entirely.
  if (rd.district_master.empty()) return "";
  std::string h = report::section_open(
      "map", rd.routes ? "Rota haritası" : "Merkez haritası",
      rd.routes ? "Her çizgi bir turu (merkez → mağazalar → merkez, kuş uçuşu) gösterir; renkler merkezleri ayırır. "
                  "Tablodaki bir satırın üzerine gelindiğinde turu vurgulanır, tıklandığında harita tura yakınlaşır."
                : "Daire büyüklüğü merkezin araç/tur alt sınırını, gri noktalar koşu ağındaki mağazaları gösterir.");
  // The reset button and the tour and store counts appear only in route modes; the figures were
  // filled by page_data.
  if (rd.routes)
    h += "<div class=\"map-tools\"><button type=\"button\" id=\"map-reset\">Tüm harita</button><span>" +
         format_tr_whole(static_cast<double>(figures.tours)) + " tur · " +
         format_tr_whole(static_cast<double>(figures.stores)) + " mağaza</span></div>\n";
  // The ids and the 860 × 430 size match what the script looks up and its home view. The upper
  // canvas carries the pointer events and the highlight.
  h += "<div class=\"map-wrap\"><canvas class=\"route-map\" id=\"route-map\" width=\"860\" height=\"430\" role=\"img\" "
       "aria-label=\"Türkiye üzerinde merkezler, mağazalar ve turlar\"></canvas><canvas class=\"route-map-top\" "
       "id=\"route-map-top\" width=\"860\" height=\"430\" aria-hidden=\"true\"></canvas><div class=\"map-tip\" "
       "id=\"map-tip\" hidden></div></div>\n<div class=\"map-legend\">" +
       figures.legend + "</div>\n</section>\n";
  return h;
}

std::string render(const ReportData& rd) {
  const Json& m = rd.metrics;
  const std::string mode_label = stage2_mode_label(rd.mode);
  std::string h;
  // The reservation grows with the route rows because the data block adds text for every row.
  h.reserve(256 * 1024 + rd.route_rows.size() * 40);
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
  // The summary mode has no routes, so its distance card shows a dash and the lower bound replaces
  // the tour count.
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
  // The total row is kept out of the charts, colours and markers but stays in the centre table.
  for (const Row& r : rd.summary)
    if (!is_total(r)) centres.push_back(&r);
  std::vector<report::Bar> first, second;
  for (const Row* c : centres) {
    if (rd.routes) {
      const double tours = number_of(first_of(*c, {"ActualVehicles", "RouteCount"}));
      const double km = number_of(first_of(*c, {"ActualTotalKm", "TotalDistanceKm"}));
      const double bound = number_of(first_of(*c, {"RequiredVehicles_LB"}));
      // The tour bar carries the lower bound as its second value and as a note beside it.
      first.push_back({centre_label(*c), tours, bound,
                       " <span class=\"bar-note\">· alt sınır " + format_tr_whole(bound) + "</span>"});
      second.push_back(
          {centre_label(*c), km, -1, tours > 0 ? " · " + format_tr_decimal(km / tours) + " km/tur" : std::string()});
    } else {
      // The capacity bound as a tick where the visits of one store set a higher bound.
      const double bound = number_of(first_of(*c, {"RequiredVehicles_LB"}));
      const double capacity_bound = number_of(first_of(*c, {"TrucksByCapacity"}));
      // For example, a lower bound of 5 with a capacity bound of 3 gives a bar of 5 with a tick
      // and note at 3. When the two are equal, the bar is plain.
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
  // The total row is written with header cells and its own class, so it is styled apart from the
  // centre rows.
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
      // An empty Status is shown as SOLVED.
      add(html_escape(status.empty() ? "SOLVED" : status), false);
      // The batch count is shown whole when it is numeric and as written otherwise.
      add(html_escape(whole_or_text(first_of(r, {"TotalBatches", "BatchCount"}))), true);
    } else {
      whole({"MaxVisitsSameStore"});
      whole({"TrucksByCapacity"});
      whole({"RequiredVehicles_LB"});
    }
    h += "</tr>\n";
  }
  h += "</tbody>\n</table></div>\n</section>\n";

  MapFigures figures;
  // page_data runs before render_map because it fills the tour and store counts shown in the map
  // header. Its JSON is appended only near the end of the page.
  const std::string data = page_data(rd, centres, figures);
  h += render_map(rd, figures);

  // route table: its rows are drawn from the data block by the script
  if (rd.routes) {
    // The selector lists depots by raw Depot text in the order of first use. The script compares
    // this value with each centre entry's depot text to filter rows and focus the map.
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
    // The counter starts at the full row count, and the script rewrites it after each filter.
    h += "</select></label><span class=\"counter\" id=\"route-counter\">" +
         format_tr_whole(static_cast<double>(rd.route_rows.size())) +
         " adım</span></div>\n<div class=\"table-frame routes\" id=\"route-frame\"><table id=\"route-table\">\n"
         "<colgroup><col style=\"width:20%\"><col style=\"width:7%\"><col style=\"width:14%\"><col "
         "style=\"width:7%\"><col style=\"width:14%\"><col style=\"width:8%\"><col style=\"width:10%\"><col "
         "style=\"width:10%\"><col style=\"width:10%\"></colgroup>\n<thead><tr><th>Merkez</th>"
         "<th class=\"num\">Grup</th><th>Tur ID</th><th class=\"num\">Sıra</th><th>Mağaza</th><th "
         "class=\"num\">Ziyaret</th><th class=\"num\">Teslim palet</th><th class=\"num\">Segment km</th><th "
         "class=\"num\">Kümülatif km</th></tr></thead>\n<tbody id=\"route-body\"></tbody>\n</table></div>\n"
         "<noscript><p class=\"lead\">Rota satırları tarayıcıda JavaScript açıkken gösterilir.</p></noscript>\n"
         "<p class=\"print-note\" id=\"route-print-note\"></p>\n</section>\n";
  }

  // reading notes and sources
  h += "<section class=\"card\" id=\"notes\"><h2>Yorumlama ve izlenebilirlik</h2>\n<div class=\"two-col\">\n<div><h3>"
       "Nasıl okunmalı?</h3><ul>\n<li>Bu sonuç yalnız kaynak Stage 1 koşusunun değişmez veri snapshot’ına "
       "dayanır.</li>\n<li>Hızlı özet bir rota çözümü değil, kapasite ve ziyaret kurallarına dayalı matematiksel alt "
       "sınırdır.</li>\n<li>Gerçek rota modunda “üretilen tur”, fiziksel filo büyüklüğü değildir; vardiya ve araçların "
       "gün içinde yeniden kullanımı ayrıca planlanmalıdır.</li>\n<li>Her ziyaret araç kapasitesini aşmayacak biçimde "
       "bölünür; aynı mağaza aynı turda tekrarlanmaz.</li>\n</ul>";
  // Only route modes produce tours, so only they carry the warning about tour counts.
  if (rd.routes)
    h += "<p class=\"note\"><strong>Önemli:</strong> Toplam tur sayısını doğrudan satın alınacak araç sayısı olarak "
         "kullanmayın.</p>";
  h += "</div>\n<div><h3>Raporun teknik çıktı kaynakları</h3>" + report::sources_table(rd.sources) +
       "</div>\n</div>\n</section>\n";

  h += "<footer>Velotrasan yerel optimizasyon uygulaması · Stage 2 · Koşu " + html_escape(rd.run_id) +
       "</footer>\n</main>\n";
  // The data block is not run (type application/json); "<" inside it is escaped.
  h += "<script type=\"application/json\" id=\"report-data\">" + data + "</script>\n";
  // kPageScript calls searchKey and trScaled without defining them, so the two shared scripts must
  // come before it.
  const std::string script = std::string(report::SEARCH_KEY_JS) + report::FORMAT_TR_JS + kPageScript;
  h += report::page_close(script);
  return h;
}

}  // namespace

std::string stage2_mode_label(ScenarioMode mode) {
  switch (mode) {
    case ScenarioMode::all_depots_summary: return "Hızlı kapasite özeti";
    case ScenarioMode::all_depots_actual: return "Tüm merkezler gerçek rota";
    case ScenarioMode::single_depot: return "Tek merkez gerçek rota";
    // Any other mode falls back to its plain name.
    default: return to_string(mode);
  }
}

std::string stage2_report_file_name(int year, const std::string& month, const std::string& run_id) {
  // The month argument is the report's full month text, so the name holds the year and then the
  // year-month text, followed by the run tag.
  return "Velotrasan_Stage2_Yonetim_Raporu_" + std::to_string(year) + "_" + month + "_" + report::run_tag(run_id) +
         ".html";
}

GeneratedReport generate_stage2_management_report(const ScenarioRequest& scenario, const fs::path& run_dir,
                                                  const RunResult& result) {
  // All checks and file reads happen before anything is rendered, so a failed input writes no
  // report.
  ReportData data = build_report_data(scenario, run_dir, result);
  return report::write_report_file(resolve_path(run_dir),
                                   stage2_report_file_name(scenario.year(), data.month, data.run_id), render(data));
}

}  // namespace velotrasan
