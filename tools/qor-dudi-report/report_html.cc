// The report as one self-contained HTML page: the JSON form embedded as data, and a small
// script that draws the tables and the charts from it. Nothing is fetched: no other file, no
// network. Every text from the journals reaches the page through textContent, never as markup.
#include <string>

#include "journal_report.h"

namespace qor::report {
namespace {

// The JSON text made safe inside a <script> element: "<", ">" and "&" only occur inside JSON
// strings, where their \u escapes mean the same.
std::string scriptSafe(const std::string& json) {
  std::string out;
  // Only a lower bound: each escaped character grows from one byte to six, and the string
  // reallocates if needed.
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      // The doubled backslash puts a single one into the output, so the JSON parser and not the
      // C++ compiler resolves the escape.
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      // Bytes of multi-byte UTF-8 characters are all 0x80 or above and cannot match the three
      // ASCII characters tested, so they pass through unchanged.
      out += c;
    }
  }
  return out;
}

// Ends inside an open script element, so the JSON must follow directly and kTail must begin with
// the closing tag. The type application/json keeps the browser from running the data. The
// element's id is looked up by the script in kTail, so both must change together. The content
// policy allows inline script and style but blocks loading from elsewhere; a linked stylesheet or
// a fetch added here would not work without changing it.
const char kHead[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>qor-dudi report</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
svg text { font-size: 12px; font-family: sans-serif; }
.bar { fill: #4a7ab5; } .bar2 { fill: #e0a030; } .warn { color: #a00; }
</style>
</head>
<body>
<h1>qor-dudi report</h1>
<noscript><p class="warn">The tables and charts are drawn by the page's own script; the data is
in the element "qor-dudi-data" of this file.</p></noscript>
<div id="report"></div>
<script type="application/json" id="qor-dudi-data">)HTML";

// The HTML delimiter is needed because the script contains a parenthesis followed by a quote,
// which would end a plain raw string. In a chart each measure has its own scale, with a maximum of
// at least 1 to avoid dividing by zero. With a width of 420 and values 3 and 12, the bars are 105
// and 420 wide, and the first number stands at 260 + 105 + 6 = 371. A value of 0 still gets a bar
// one unit wide. The "drawn" mark is set last, so it is missing if the script fails earlier.
const char kTail[] = R"HTML(</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("qor-dudi-data").textContent);
  const root = document.getElementById("report");
  const svgNs = "http://www.w3.org/2000/svg";
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function heading(text) { root.appendChild(el("h2", text)); }
  function table(id, columns, rows) {
    const t = el("table"); t.id = id;
    const head = el("tr");
    for (const c of columns) head.appendChild(el("th", c.title));
    t.appendChild(head);
    for (const r of rows) {
      const tr = el("tr");
      for (const c of columns) {
        const v = c.value(r);
        tr.appendChild(el("td", v === undefined || v === null ? "" : v,
                          typeof v === "number" ? "n" : ""));
      }
      t.appendChild(tr);
    }
    root.appendChild(t);
    return t;
  }
  // A horizontal bar chart: one bar (and an optional second) per item, with its label.
  function chart(id, title, items, label, first, second) {
    heading(title);
    const rowHeight = second ? 30 : 20, left = 260, width = 420;
    const svg = document.createElementNS(svgNs, "svg");
    svg.id = id;
    svg.setAttribute("width", String(left + width + 160));
    svg.setAttribute("height", String(Math.max(1, items.length) * rowHeight + 10));
    const max1 = Math.max(1, ...items.map(first.value));
    const max2 = second ? Math.max(1, ...items.map(second.value)) : 1;
    items.forEach(function (item, i) {
      const y = 5 + i * rowHeight;
      const name = document.createElementNS(svgNs, "text");
      name.setAttribute("x", "0"); name.setAttribute("y", String(y + 12));
      name.textContent = label(item);
      svg.appendChild(name);
      const bars = [[first, max1, "bar", 0]];
      if (second) bars.push([second, max2, "bar2", 13]);
      for (const [measure, max, cls, dy] of bars) {
        const value = measure.value(item);
        const rect = document.createElementNS(svgNs, "rect");
        rect.setAttribute("class", cls);
        rect.setAttribute("x", String(left)); rect.setAttribute("y", String(y + dy));
        rect.setAttribute("height", "11");
        rect.setAttribute("width", String(Math.max(1, Math.round(width * value / max))));
        const tip = document.createElementNS(svgNs, "title");
        tip.textContent = label(item) + ": " + value + " " + measure.unit;
        rect.appendChild(tip);
        svg.appendChild(rect);
        const number = document.createElementNS(svgNs, "text");
        number.setAttribute("x", String(left + Math.round(width * value / max) + 6));
        number.setAttribute("y", String(y + dy + 10));
        number.textContent = value + " " + measure.unit;
        svg.appendChild(number);
      }
    });
    root.appendChild(svg);
  }

  const apps = data.applications || [];
  chart("chart-applications", "Applications", apps, a => a.application,
        {value: a => a.connections, unit: "connections"}, {value: a => a.bytes, unit: "bytes"});
  table("applications", [
    {title: "application", value: a => a.application},
    {title: "connections", value: a => a.connections},
    {title: "ended (journaled)", value: a => a.connections_ended},
    {title: "packets", value: a => a.packets},
    {title: "bytes", value: a => a.bytes}], apps);

  const domains = data.domains || [];
  chart("chart-domains", "DNS domains", domains, d => d.domain + " (" + d.filter + ")",
        {value: d => d.addresses.length, unit: "addresses"},
        {value: d => (d.profiles ? d.profiles.uuids.length : 0), unit: "profiles"});
  table("domains", [
    {title: "filter", value: d => d.filter},
    {title: "domain", value: d => d.domain},
    {title: "kind", value: d => d.queried ? "queried" :
                                (d.cname_ttl !== undefined ? "cname ttl " + d.cname_ttl : "")},
    {title: "cnames", value: d => (d.cnames || []).join(", ")},
    {title: "addresses", value: d => d.addresses.map(a => a.address + " ttl " + a.ttl).join(", ")},
    {title: "profiles", value: d => d.profiles ? d.profiles.uuids.join(", ") : ""},
    {title: "generation", value: d => d.profiles ? d.profiles.generation : ""}], domains);

  heading("Connections");
  table("connections", [
    {title: "filter", value: c => c.filter},
    {title: "#", value: c => c.conn_id},
    {title: "protocol", value: c => c.protocol},
    {title: "client", value: c => c.src === undefined ? "" : c.src + " " + c.src_port},
    {title: "server", value: c => c.dst === undefined ? "" : c.dst + " " + c.dst_port},
    {title: "applications", value: c => c.applications.length ?
        c.applications.map(a => (a.name || "?") + "(" + a.id + ")").join(", ") :
        (c.programmed ? "none" : "not programmed" +
         (c.unprogrammed_reason ? " (" + c.unprogrammed_reason + ")" : ""))},
    {title: "packets", value: c => c.flow ? c.flow.pkts_toserver + c.flow.pkts_toclient : ""},
    {title: "bytes", value: c => c.flow ? c.flow.bytes_toserver + c.flow.bytes_toclient : ""},
    {title: "dns", value: c => (c.dns || []).map(r => r.name + " " + r.type_name + " " +
                                                       r.rcode_name).join("; ")}],
    data.connections || []);

  heading("Packet accounting");
  table("accounting", [
    {title: "filter", value: a => a.filter},
    {title: "ended", value: a => a.ended},
    {title: "delivered", value: a => a.delivered},
    {title: "sent", value: a => a.sent},
    {title: "outstanding", value: a => a.outstanding},
    {title: "exactly once", value: a => a.exactly_once ? "yes" : "no"}], data.accounting || []);

  const malformed = data.malformed || {count: 0, lines: []};
  if (malformed.count > 0) {
    heading("Malformed lines: " + malformed.count);
    const list = el("ul");
    for (const line of malformed.lines) list.appendChild(el("li", line));
    root.appendChild(list);
  }
  document.documentElement.dataset.charts = "drawn";
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Only the JSON goes through scriptSafe; escaping the two constants as well would destroy their
// tags. The script reads the same keys that json() writes, so a key renamed there must be renamed
// in kTail too. A missing top-level list such as "domains" counts as empty, but each domain needs
// its "addresses" and each connection its "applications", since the script uses these without a
// default.
std::string JournalReport::html() const { return kHead + scriptSafe(json()) + kTail; }

}  // namespace qor::report
