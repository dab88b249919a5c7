// Tolvane live: stream list, live scope (min/max per pixel from the
// server), slot table. Plain JS; uPlot draws.
"use strict";

// Colour-blind-safe, dark enough on white.
const COLOURS = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#B07800", "#3C8DC4", "#000000", "#882255"];
const MAX_CHANNELS = 16;
const $ = (id) => document.getElementById(id);

const fmtCount = (n) => Number(n).toLocaleString("en-US");
function fmtRate(r) {
  if (r >= 1e6) return (r / 1e6).toFixed(2) + " M/s";
  if (r >= 1e3) return (r / 1e3).toFixed(2) + " k/s";
  return r.toFixed(1) + " /s";
}
function fmtAgo(s) {
  if (s < 1) return "now";
  if (s < 120) return s.toFixed(0) + " s ago";
  return (s / 60).toFixed(0) + " min ago";
}
function cell(tr, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}
async function getJSON(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error((await r.json().catch(() => ({}))).error || r.statusText);
  return r.json();
}

// ---- the list of streams ------------------------------------------------
let listTimer = null;
async function refreshList() {
  try {
    const streams = await getJSON("/api/streams");
    const body = $("streams").tBodies[0];
    body.replaceChildren();
    for (const s of streams) {
      const tr = document.createElement("tr");
      const a = document.createElement("a");
      a.href = "#/s/" + encodeURIComponent(s.name);
      a.textContent = s.name;
      tr.appendChild(document.createElement("td")).appendChild(a);
      cell(tr, fmtRate(s.write_rate));
      cell(tr, fmtCount(s.records_written ?? s.records_seen));
      cell(tr, String(s.head_position));
      cell(tr, s.claimed_slots + " of 8");
      if (s.state === "waiting") cell(tr, "waiting: no stream file yet", "warn");
      else cell(tr, fmtAgo(s.since_last_write), s.since_last_write > 5 ? "muted" : "");
      cell(tr, String(s.viewers));
      body.appendChild(tr);
    }
    $("no-streams").hidden = streams.length > 0;
    $("conn").textContent = "";
  } catch (e) {
    $("conn").textContent = "Server not reachable: " + e.message;
  }
}

// ---- one stream -----------------------------------------------------------
const view = {
  name: null, info: null, source: null, plot: null, ratePlot: null, paused: false, zoomed: false,
  chans: [], xs: [], seq: [], recs: [], mn: [], mx: [], rx: [], rate: [], frames: 0, fpsCount: 0, fpsAt: 0, fps: 0,
  slotTimer: null, windowSec: 10, data: null,
};
window.tolvaneView = view;  // for people and tests poking at the page

function plotWidth(el) { return Math.max(320, el.clientWidth || 900); }

function makeScopePlot() {
  if (view.plot) view.plot.destroy();
  const chans = view.info.params.channels;
  const unitOf = (c) => (chans[c] && chans[c].unit) || "counts";
  const series = [{ label: "seconds" }];
  const bands = [];
  view.chans.forEach((c, i) => {
    const colour = COLOURS[i % COLOURS.length];
    const name = chans[c] ? chans[c].name : "ch" + c;
    series.push({ label: `${name} max (${unitOf(c)})`, stroke: colour, width: 1.5 });
    series.push({ label: `${name} min`, stroke: colour, width: 1.5 });
    bands.push({ series: [1 + 2 * i, 2 + 2 * i], fill: colour + "40" });
  });
  const units = [...new Set(view.chans.map(unitOf))].join(", ") || "counts";
  const el = $("plot");
  view.plot = new uPlot({
    width: plotWidth(el), height: 420, series, bands,
    scales: { x: { time: false } },
    axes: [{ label: "time (s)", stroke: "#111" }, { label: units, stroke: "#111", size: 80 }],
    legend: { live: true },
    cursor: { drag: { x: true, y: false } },
    hooks: { setSelect: [(u) => { if (u.select.width > 0) view.zoomed = true; }] },
  }, [[], ...view.chans.flatMap(() => [[], []])], el);
}

function makeRatePlot() {
  if (view.ratePlot) view.ratePlot.destroy();
  const el = $("rate-plot");
  view.ratePlot = new uPlot({
    width: plotWidth(el), height: 260,
    series: [{ label: "seconds" }, { label: "records/s", stroke: COLOURS[0], width: 1.5 }],
    scales: { x: { time: false } },
    axes: [{ label: "time since viewing began (s)" }, { label: "records/s", size: 80 }],
  }, [[], []], el);
}

function trim(keepFrom) {
  let k = 0;
  while (k < view.xs.length && view.xs[k] < keepFrom) k++;
  if (!k) return;
  view.xs.splice(0, k); view.seq.splice(0, k); view.recs.splice(0, k);
  view.mn.forEach((a) => a.splice(0, k)); view.mx.forEach((a) => a.splice(0, k));
}

function onFrame(f) {
  view.frames++;
  view.fpsCount++;
  const now = performance.now();
  if (now - view.fpsAt >= 1000) {
    view.fps = view.fpsCount * 1000 / (now - view.fpsAt);
    view.fpsCount = 0; view.fpsAt = now;
    $("fps").textContent = view.fps.toFixed(0) + " frames/s";
  }
  if (view.gen !== null && f.gen !== view.gen) {  // the stream file was replaced: its numbers start afresh
    view.xs = []; view.seq = []; view.recs = []; view.mn = view.chans.map(() => []); view.mx = view.chans.map(() => []);
    view.rx = []; view.rate = [];
  }
  view.gen = f.gen;
  if (f.error) { $("losses").textContent = "This view's reader: " + f.error; $("losses").className = "warn"; return; }
  const lost = f.lost_known ? fmtCount(f.lost) : "unknown";
  const behind = f.skipped ? `; this page fell behind and skipped ${fmtCount(f.skipped)} columns` : "";
  $("losses").textContent = `This view's reader: slot ${f.slot}, lost ${lost} records${behind}`;
  $("losses").className = (f.lost || !f.lost_known || f.skipped) ? "warn" : "ok";
  if (f.data) onScope(f); else onRaw(f);
}

function onScope(f) {
  $("scope-block").hidden = false; $("raw-block").hidden = true;
  for (const c of f.cols) {
    if (c.mn.length !== view.chans.length) continue;  // not a data block column
    view.xs.push(c.t); view.seq.push(c.s); view.recs.push(c.r);
    c.mn.forEach((v, i) => view.mn[i].push(v));
    c.mx.forEach((v, i) => view.mx[i].push(v));
  }
  if (!view.xs.length) return;
  trim(view.xs[view.xs.length - 1] - view.windowSec);
  if (view.paused) return;
  view.data = [view.xs.slice(), ...view.chans.flatMap((_, i) => [view.mx[i].slice(), view.mn[i].slice()])];
  view.plot.setData(view.data, !view.zoomed);
}

function onRaw(f) {
  $("scope-block").hidden = true; $("raw-block").hidden = false;
  if (!view.ratePlot) makeRatePlot();
  for (const c of f.cols) { view.rx.push(c.t); view.rate.push(c.r * 100); }
  const last = view.rx.length ? view.rx[view.rx.length - 1] : 0;
  let k = 0;
  while (k < view.rx.length && view.rx[k] < last - view.windowSec) k++;
  view.rx.splice(0, k); view.rate.splice(0, k);
  if (view.paused) return;
  view.ratePlot.setData([view.rx.slice(), view.rate.slice()]);
  if (f.hex) {
    $("raw-size").textContent = `${fmtCount(f.size)} bytes; the first ${f.hex.length / 2} shown`;
    $("hex").textContent = f.hex.match(/.{1,32}/g).map((l, i) =>
      (i * 16).toString(16).padStart(4, "0") + "  " + l.match(/../g).join(" ")).join("\n");
  }
}

function connect() {
  if (view.source) view.source.close();
  view.xs = []; view.seq = []; view.recs = []; view.mn = view.chans.map(() => []); view.mx = view.chans.map(() => []);
  view.rx = []; view.rate = [];
  view.zoomed = false;
  makeScopePlot();
  const url = `/api/streams/${encodeURIComponent(view.name)}/scope?ch=${view.chans.join(",")}&window=${view.windowSec}`;
  const source = new EventSource(url);
  view.source = source;
  view.gen = null;
  source.onmessage = (e) => onFrame(JSON.parse(e.data));
  source.onerror = () => {
    clearTimeout(view.retryTimer);
    // After an answer that is not 200 (too many viewers, stream gone) the
    // browser gives up; the page tries again itself and says so.
    if (source.readyState === EventSource.CLOSED) {
      $("conn").textContent = "Live view refused or closed by the server; trying again in 3 s";
      view.retryTimer = setTimeout(() => { if (view.source === source) connect(); }, 3000);
    } else {
      $("conn").textContent = "Live view interrupted; the browser is reconnecting";
    }
  };
  source.onopen = () => { $("conn").textContent = ""; };
}

function buildChannelList() {
  const list = $("chan-list");
  list.replaceChildren();
  const chans = view.info.params.channels;
  chans.forEach((c) => {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox"; box.value = c.index; box.checked = view.chans.includes(c.index);
    box.addEventListener("change", () => {
      const picked = [...list.querySelectorAll("input:checked")].map((b) => Number(b.value));
      if (picked.length > MAX_CHANNELS) { box.checked = false; return; }
      view.chans = picked;
      connect();
    });
    label.appendChild(box);
    label.append(` ${c.name}${c.unit ? " (" + c.unit + ")" : ""}`);
    list.appendChild(label);
  });
}

async function refreshSlots() {
  try {
    const s = await getJSON("/api/streams/" + encodeURIComponent(view.name));
    const body = $("slots").tBodies[0];
    body.replaceChildren();
    for (const sl of s.slots) {
      const tr = document.createElement("tr");
      cell(tr, String(sl.slot));
      cell(tr, sl.owner);
      cell(tr, fmtCount(sl.pending));
      cell(tr, sl.lag_ms.toFixed(1));
      cell(tr, fmtRate(sl.read_rate));
      const lost = sl.lost === null ? "unknown" : fmtCount(sl.lost) + (sl.lost_estimated ? " (estimate)" : "");
      cell(tr, lost, sl.lost !== 0 ? "warn" : "");
      const w = [];
      if (sl.about_to_be_lapped) w.push("about to be lapped");
      if (sl.not_moving) w.push(`not moving for ${sl.still_seconds.toFixed(0)} s`);
      cell(tr, w.join("; "), w.length ? "warn" : "");
      body.appendChild(tr);
    }
  } catch (e) {
    $("conn").textContent = "Stream gone: " + e.message;
  }
}

async function openStream(name) {
  view.name = name;
  view.ratePlot = null;
  $("title").textContent = name;
  try {
    view.info = await getJSON("/api/streams/" + encodeURIComponent(name));
  } catch (e) {
    $("title").textContent = name + ": " + e.message;
    return;
  }
  const p = view.info.params;
  $("desc").textContent = `${p.description ? p.description + " · " : ""}${p.used_channels} channels, ` +
    `bin width ${p.bin_width_us} µs, ${fmtCount(view.info.nodes)} nodes of ${fmtCount(view.info.item_size)} bytes`;
  view.chans = p.channels.slice(0, 4).map((c) => c.index);
  buildChannelList();
  connect();
  refreshSlots();
  view.slotTimer = setInterval(refreshSlots, 500);
}

function closeStream() {
  clearTimeout(view.retryTimer);
  if (view.source) view.source.close();
  view.source = null;
  clearInterval(view.slotTimer);
}

function route() {
  closeStream();
  clearInterval(listTimer);
  const m = location.hash.match(/^#\/s\/(.+)$/);
  $("list-view").hidden = !!m;
  $("stream-view").hidden = !m;
  if (m) openStream(decodeURIComponent(m[1]));
  else { refreshList(); listTimer = setInterval(refreshList, 1000); }
}

$("pause").addEventListener("click", () => {
  view.paused = !view.paused;
  $("pause").setAttribute("aria-pressed", String(view.paused));
  $("pause").textContent = view.paused ? "Resume" : "Pause";
});
$("unzoom").addEventListener("click", () => {
  view.zoomed = false;
  if (view.data) view.plot.setData(view.data, true);
});
$("window").addEventListener("change", (e) => { view.windowSec = Number(e.target.value); connect(); });
window.addEventListener("resize", () => {
  if (view.plot) view.plot.setSize({ width: plotWidth($("plot")), height: 420 });
  if (view.ratePlot) view.ratePlot.setSize({ width: plotWidth($("rate-plot")), height: 260 });
});
window.addEventListener("hashchange", route);
route();
