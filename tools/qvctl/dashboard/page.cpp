// The page draws the three views from the JSON endpoints once a second. Text from the store
// (station names, reasons) goes in with textContent only, never as HTML.
#include "page.h"

namespace dashboard {

const char* PageHtml() {
    return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Line dashboard</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; font-size: 0.9em; }
th { background: #eee; }
td.num { text-align: right; }
.bar { width: 8em; height: 0.8em; background: #ddd; display: inline-block; vertical-align: middle; }
.bar > div { height: 100%; background: #3a7bd5; }
.passed { color: #176a1b; font-weight: bold; }
.failed, .aborted { color: #b00020; font-weight: bold; }
.stale { color: #999; }
.good { background: #d8f0d8; } .fair { background: #fff2c2; } .poor { background: #f6d0d0; }
#status { color: #666; font-size: 0.85em; }
#status.error { color: #b00020; }
</style>
</head>
<body>
<h1>Line dashboard</h1>
<div id="status">loading&hellip;</div>
<h2>Stations and ports</h2>
<table id="live"><thead><tr><th>Station</th><th>Port</th><th>Device</th><th>Step</th>
<th>Progress</th><th>Outcome</th><th>Updated</th></tr></thead><tbody></tbody></table>
<h2>First-pass yield per station and hour</h2>
<table id="yield"><thead></thead><tbody></tbody></table>
<h2>Latest failures</h2>
<table id="failures"><thead><tr><th>When</th><th>Station</th><th>Port</th><th>Device</th>
<th>Serial</th><th>Step</th><th>Outcome</th><th>Reason</th></tr></thead><tbody></tbody></table>
<script>
"use strict";
// A port not heard from for this long is shown grey: its station may have stopped.
const STALE_MS = 10000;

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function clear(tbody) { while (tbody.firstChild) tbody.removeChild(tbody.firstChild); }
function time(ms) { return new Date(ms).toLocaleString(); }
function hour(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":00";
}
function percent(x) { return (100 * x).toFixed(1) + " %"; }
function grade(x) { return x >= 0.95 ? "good" : x >= 0.8 ? "fair" : "poor"; }
async function get(path) {
  const res = await fetch(path, {cache: "no-store"});
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

function drawLive(state) {
  const tbody = document.querySelector("#live tbody");
  clear(tbody);
  for (const p of state.ports) {
    const tr = document.createElement("tr");
    if (state.now_ms - p.updated_ms > STALE_MS) tr.className = "stale";
    cell(tr, p.station); cell(tr, p.port); cell(tr, p.device_id); cell(tr, p.step);
    const td = cell(tr, p.progress + " % ");
    const bar = document.createElement("span");
    bar.className = "bar";
    const fill = document.createElement("div");
    fill.style.width = p.progress + "%";
    bar.appendChild(fill);
    td.appendChild(bar);
    cell(tr, p.outcome || "running", p.outcome);
    cell(tr, time(p.updated_ms));
    tbody.appendChild(tr);
  }
  if (!state.ports.length) cell(tbody.insertRow(), "no station has reported yet");
}

function drawYield(y) {
  const hours = [...new Set(y.hours.map(h => h.hour_ms))].sort((a, b) => a - b);
  const thead = document.querySelector("#yield thead");
  const tbody = document.querySelector("#yield tbody");
  clear(thead); clear(tbody);
  const head = document.createElement("tr");
  for (const t of ["Station", "Devices", "First pass", "Without serial", ...hours.map(hour)]) {
    const th = document.createElement("th");
    th.textContent = t;
    head.appendChild(th);
  }
  thead.appendChild(head);
  const byKey = new Map(y.hours.map(h => [h.station + "\n" + h.hour_ms, h]));
  for (const s of y.stations) {
    const tr = document.createElement("tr");
    cell(tr, s.station);
    cell(tr, String(s.devices), "num");
    cell(tr, s.devices ? percent(s.yield) : "", s.devices ? "num " + grade(s.yield) : "num");
    const u = cell(tr, String(s.unnumbered || 0), "num");
    u.title = "attempts that ended without a serial number, not counted as devices";
    for (const h of hours) {
      const v = byKey.get(s.station + "\n" + h);
      if (v && v.devices) {
        const td = cell(tr, percent(v.yield), "num " + grade(v.yield));
        td.title = v.first_passed + " of " + v.devices + " passed first time";
      } else {
        cell(tr, "");
      }
    }
    tbody.appendChild(tr);
  }
  if (!y.stations.length) cell(tbody.insertRow(), "no devices in these hours");
}

function drawFailures(f) {
  const tbody = document.querySelector("#failures tbody");
  clear(tbody);
  for (const r of f.failures) {
    const tr = document.createElement("tr");
    cell(tr, time(r.started_ms)); cell(tr, r.station); cell(tr, r.port);
    cell(tr, r.device_id); cell(tr, r.serial); cell(tr, r.step);
    cell(tr, r.outcome, r.outcome); cell(tr, r.reason);
    tbody.appendChild(tr);
  }
  if (!f.failures.length) cell(tbody.insertRow(), "no failures");
}

// Each view is fetched and drawn on its own: one that fails leaves the others on the page, and
// keeps what it showed last.
async function refresh() {
  const status = document.getElementById("status");
  const views = [["/api/state", drawLive, "live"], ["/api/yield", drawYield, "yield"],
                 ["/api/failures", drawFailures, "failures"]];
  const results = await Promise.allSettled(views.map(([path, draw]) => get(path).then(draw)));
  const failed = [];
  results.forEach((r, i) => { if (r.status === "rejected") failed.push(views[i][2] + ": " + r.reason.message); });
  if (failed.length) {
    status.className = "error";
    status.textContent = "cannot read the store (" + failed.join("; ") + ")";
  } else {
    status.className = "";
    status.textContent = "updated " + new Date().toLocaleTimeString();
  }
  setTimeout(refresh, 1000);
}
refresh();
</script>
</body>
</html>
)html";
}

}  // namespace dashboard
