/*
 * Publishes the service's OpenAPI document and an offline page that displays it. service_api_info
 * supplies the title, description, version and tag descriptions. mount_api_docs registers two GET
 * routes on the route table. /openapi.json builds the document from that same table on its first
 * request and reuses the serialized text afterwards. /docs sends a fixed page whose script fetches
 * /openapi.json, replaces "#/components/schemas/…" references with the named schemas, groups
 * operations under their first tag (or "diğer"), and filters them by a Turkish-folded key of
 * method, path, summary and description.
 */
#include "app/server/api_docs.h"

#include <memory>
#include <mutex>
#include <vector>

#include "app/core/config.h"
#include "app/core/http_static.h"

namespace velotrasan {

namespace {

// Both documentation routes are tagged with this name, and service_api_info lists it with the
// description "Bu belge.". The route tags and the listed tag name therefore have to stay the same
// string.
const char* DOCS_TAG = "API belgesi";

// The page fetches the document from the same service and renders it;
// nothing is loaded from elsewhere.
const char* DOCS_PAGE = R"HTML(<!doctype html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velotrasan API belgesi</title>
<style>
:root{--ink:#17251f;--muted:#637068;--line:#dfe6e1;--soft:#f4f7f5;--green:#075e45;--mint:#dff1e9;--navy:#142033}
*{box-sizing:border-box}
body{margin:0;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:#eef2ef}
header{background:linear-gradient(120deg,var(--navy),#1d3b4f);color:#fff;padding:22px 32px}
header h1{margin:0;font-size:22px}header p{margin:4px 0 0;color:#c9d6df}
main{max-width:1180px;margin:0 auto;padding:20px 24px 48px}
.bar{display:flex;gap:12px;align-items:center;margin-bottom:16px}
.bar input{flex:1;padding:8px 12px;border:1px solid var(--line);border-radius:8px;font:inherit}
.bar a{color:var(--green)}
section.group{background:#fff;border-radius:12px;box-shadow:0 1px 3px rgba(0,0,0,.06);margin-bottom:16px;padding:4px 18px 12px}
section.group>h2{font-size:17px;margin:12px 0 2px}section.group>p{margin:0 0 8px;color:var(--muted)}
details.op{border:1px solid var(--line);border-radius:8px;margin:8px 0;background:var(--soft)}
details.op>summary{cursor:pointer;padding:8px 12px;display:flex;gap:10px;align-items:center;list-style:none}
details.op>summary::-webkit-details-marker{display:none}
.method{font-weight:700;font-size:12px;border-radius:6px;padding:2px 8px;min-width:54px;text-align:center;color:#fff}
.get{background:#0c7a58}.post{background:#1f5fa8}.put{background:#b96913}.delete{background:#b94135}
.path{font-family:ui-monospace,Menlo,Consolas,monospace;font-weight:600}
.summary{color:var(--muted)}
.lock{margin-left:auto;font-size:12px;background:#fff0cd;color:#85520a;border-radius:6px;padding:1px 8px}
.body{padding:4px 14px 12px;background:#fff;border-top:1px solid var(--line);border-radius:0 0 8px 8px}
table{border-collapse:collapse;width:100%;margin:6px 0}th,td{text-align:left;border-bottom:1px solid var(--line);padding:4px 8px;vertical-align:top}
th{font-size:12px;color:var(--muted);font-weight:600}
code,pre{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px}
pre{background:var(--soft);border:1px solid var(--line);border-radius:6px;padding:8px;overflow:auto;max-height:320px;margin:4px 0}
.status{font-weight:700}.s2{color:#086344}.s4{color:#9f3026}.s5{color:#9f3026}
h4{margin:10px 0 2px;font-size:13px}
#error{color:#9f3026}
</style>
</head>
<body>
<header><h1 id="title">Velotrasan API</h1><p id="desc"></p></header>
<main>
<div class="bar"><input id="filter" type="search" placeholder="Yol veya açıklama ara…" aria-label="Ara"><a href="/openapi.json">openapi.json</a></div>
<p id="error"></p>
<div id="groups"></div>
</main>
<script>
"use strict";
const el = (tag, attrs, ...children) => {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, v);
  for (const c of children) if (c !== null && c !== undefined) n.append(c);
  return n;
};
const fold = (t) => String(t).replace(/İ/g, "i").replace(/I/g, "ı").toLocaleLowerCase("tr");
function schemaText(s) { return JSON.stringify(s, null, 2); }
function paramTable(params) {
  const t = el("table", {}, el("tr", {}, el("th", {}, "Ad"), el("th", {}, "Yer"), el("th", {}, "Zorunlu"), el("th", {}, "Şema"), el("th", {}, "Açıklama")));
  for (const p of params) t.append(el("tr", {}, el("td", {}, el("code", {}, p.name)), el("td", {}, p.in), el("td", {}, p.required ? "evet" : "hayır"), el("td", {}, el("code", {}, JSON.stringify(p.schema))), el("td", {}, p.description || "")));
  return t;
}
function operation(path, method, op) {
  const local = (op.parameters || []).some((p) => p.in === "header");
  const sum = el("summary", {}, el("span", { class: "method " + method }, method.toUpperCase()), el("span", { class: "path" }, path), el("span", { class: "summary" }, op.summary || ""), local ? el("span", { class: "lock" }, "yerel istemci başlığı") : null);
  const body = el("div", { class: "body" });
  if (op.description) body.append(el("p", {}, op.description));
  if (op.parameters && op.parameters.length) body.append(el("h4", {}, "Parametreler"), paramTable(op.parameters));
  if (op.requestBody) {
    body.append(el("h4", {}, "İstek gövdesi"));
    for (const [media, c] of Object.entries(op.requestBody.content || {})) body.append(el("div", {}, el("code", {}, media), op.requestBody.description ? " — " + op.requestBody.description : ""), el("pre", {}, schemaText(c.schema || {})));
  }
  body.append(el("h4", {}, "Yanıtlar"));
  const t = el("table", {}, el("tr", {}, el("th", {}, "Durum"), el("th", {}, "Açıklama"), el("th", {}, "İçerik")));
  for (const [status, r] of Object.entries(op.responses || {})) {
    const media = Object.entries(r.content || {}).map(([m, c]) => {
      const d = el("details", {}, el("summary", {}, m));
      d.append(el("pre", {}, schemaText(c.schema || {})));
      return c.schema ? d : el("code", {}, m);
    });
    t.append(el("tr", {}, el("td", { class: "status s" + status[0] }, status), el("td", {}, r.description || ""), el("td", {}, ...media)));
  }
  body.append(t);
  const d = el("details", { class: "op", "data-search": fold(method + " " + path + " " + (op.summary || "") + " " + (op.description || "")) }, sum, body);
  return d;
}
function resolveRefs(doc) {
  const schemas = (doc.components || {}).schemas || {};
  const walk = (v) => {
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === "object") {
      if (typeof v.$ref === "string" && v.$ref.startsWith("#/components/schemas/")) return schemas[v.$ref.slice(21)] || v;
      const o = {};
      for (const [k, x] of Object.entries(v)) o[k] = walk(x);
      return o;
    }
    return v;
  };
  return walk(doc.paths || {});
}
async function main() {
  try {
    const res = await fetch("/openapi.json", { headers: { Accept: "application/json" } });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const doc = await res.json();
    document.getElementById("title").textContent = doc.info.title + " " + doc.info.version;
    document.getElementById("desc").textContent = doc.info.description || "";
    const paths = resolveRefs(doc);
    const groups = new Map();
    for (const t of doc.tags || []) groups.set(t.name, { tag: t, ops: [] });
    for (const [path, item] of Object.entries(paths))
      for (const [method, op] of Object.entries(item)) {
        const tag = (op.tags || ["diğer"])[0];
        if (!groups.has(tag)) groups.set(tag, { tag: { name: tag }, ops: [] });
        groups.get(tag).ops.push(operation(path, method, op));
      }
    const root = document.getElementById("groups");
    for (const { tag, ops } of groups.values()) {
      if (!ops.length) continue;
      root.append(el("section", { class: "group", "data-tag": tag.name }, el("h2", {}, tag.name), tag.description ? el("p", {}, tag.description) : null, ...ops));
    }
  } catch (e) {
    document.getElementById("error").textContent = "API belgesi okunamadı: " + e.message;
  }
}
document.getElementById("filter").addEventListener("input", (e) => {
  const q = fold(e.target.value.trim());
  for (const s of document.querySelectorAll("section.group")) {
    let shown = 0;
    for (const d of s.querySelectorAll("details.op")) {
      const hit = !q || d.dataset.search.includes(q);
      d.hidden = !hit;
      shown += hit ? 1 : 0;
    }
    s.hidden = shown === 0;
  }
});
main();
</script>
</body>
</html>
)HTML";

}  // namespace

// The fields are, in order: title, description, VERSION, and the (tag name, description) pairs. On
// the page, each group named in the document's tags list is shown in that list's order, with its
// description. Tags that operations use but the list lacks get description-less groups after
// those. Listed tags without operations are left out.
http::ApiInfo service_api_info() {
  return {"Velotrasan Optimizasyon API",
          "Aktarma merkezi seçimi ve rota senaryoları için yerel servis.",
          VERSION,
          {{"servis", "Sağlık, planlama yılları, yıl hazırlığı ve web arayüzü."},
           {"veri", "Talep verisi: şablonlar, yükleme, doğrulama ve etkinleştirme."},
           {"ağ ana verisi", "Mağaza ve ilçe ana verisi: şablon, yükleme ve etkinleştirme."},
           {"mesafe ve süre matrisi", "Mesafe ve süre matrislerinin hesaplanması, etkinleştirilmesi ve taşınması."},
           {"yerel OSRM", "Bu bilgisayardaki rota motoru: veri kümesi, konteyner ve hazırlık."},
           {"senaryolar", "Senaryo ön izlemesi ve çalışma başlatma."},
           {"çalışmalar", "Çalışmaların listesi, ayrıntısı, iptali ve çıktıları."},
           {"Stage 2", "Stage 2 rota senaryolarının kaynakları."},
           {"filo", "Filo planlaması."},
           {DOCS_TAG, "Bu belge."}}};
}

// The handler for /openapi.json keeps a plain pointer to `routes`, so the table must stay alive
// for as long as that handler can run. The document is built on the first request, not here.
// Routes added to the table after this call are therefore still described, provided they are added
// before /openapi.json is first requested.
void mount_api_docs(http::RouteTable& routes) {
  // std::once_flag can be neither copied nor moved. Keeping it in a heap object held by shared_ptr
  // lets the handler lambda be copied, while every copy shares one flag and one cached body.
  struct Cached {
    std::once_flag once;
    std::shared_ptr<const std::string> body;
  };
  auto cached = std::make_shared<Cached>();
  // The pointer is captured rather than the reference, so the lambda stores only an address. It
  // reads the table at the time of the first request.
  const http::RouteTable* table = &routes;
  routes.get("/openapi.json",
             {.tag = DOCS_TAG,
              .summary = "OpenAPI belgesi",
              .description = "Servisin bütün yollarının OpenAPI 3.1 tanımı.",
              .answers = {{200, "OpenAPI 3.1 belgesi.", http::OJson{{"type", "object"}}}}},
             [cached, table](const httplib::Request&, httplib::Response& res) {
               // If several first requests arrive together, one builds the document and the others
               // wait for it. If api_document or dump throws, call_once leaves the flag unset and
               // the exception leaves the handler, so the next request tries again. Once the build
               // succeeds, every later request sends the same text.
               std::call_once(cached->once, [&] {
                 cached->body = std::make_shared<const std::string>(
                     http::api_document(*table, service_api_info()).dump());
               });
               // The document never changes after it is built, so it is sent as an unchanging body
               // of type application/json.
               res.status = 200;
               http::send_unchanging(res, cached->body, "application/json");
             });
  // Nothing but the page itself and its document: its one inline script
  // runs by its hash, and it may not be framed.
  std::string scripts;
  // The hashes are taken from DOCS_PAGE itself when the routes are mounted. Editing the page's
  // script therefore changes the allowed hashes with it, and a script that does not match its hash
  // would be blocked by the browser.
  const std::vector<std::string> hashes = http::inline_script_hashes(DOCS_PAGE);
  for (const std::string& hash : hashes) scripts += " " + hash;
  // Each hash is preceded by a space. With two hashes a and b, the directive reads "script-src a
  // b;". connect-src 'self' is what lets the page's fetch of /openapi.json through. The style
  // element needs 'unsafe-inline'. frame-ancestors 'none' forbids embedding the page in a frame,
  // and base-uri and form-action 'none' leave nothing else the page may load or submit to.
  const std::string page_policy = "default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; script-src" +
                                  scripts + "; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // The page text is copied into one shared string here, and every /docs response sends that same
  // object.
  auto page = std::make_shared<const std::string>(DOCS_PAGE);
  // The page and its policy are captured by value, so the handler does not depend on any local
  // variable of this function after it returns.
  routes.get("/docs",
             {.tag = DOCS_TAG,
              .summary = "API belgesi sayfası",
              .description = "OpenAPI belgesini gösteren, çevrim dışı çalışan sayfa.",
              .answers = {{200, "HTML sayfası.", nullptr, "text/html"}}},
             [page, page_policy](const httplib::Request&, httplib::Response& res) {
               res.status = 200;
               // no-store asks browsers not to keep the page, so each visit gets the page and this
               // policy together from the service.
               res.set_header("Cache-Control", "no-store");
               // The header is set on every response, because without it the browser would apply
               // no restriction to the page.
               res.set_header("Content-Security-Policy", page_policy);
               http::send_unchanging(res, page, "text/html; charset=utf-8");
             });
}

}  // namespace velotrasan
