// Tolvane live: stream list, live scope (min/max per pixel from the
// server, full resolution on request), spectrum, slot table. Plain JS;
// uPlot draws.
"use strict";

// Colour-blind-safe, dark enough on white.
const COLOURS = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#B07800", "#3C8DC4", "#000000", "#882255"];
const MAX_CHANNELS = 16;
const DETAIL_MAX = 20000;  // records of a zoomed or paused window fetched at full resolution
const $ = (id) => document.getElementById(id);

// "1,234"; with a noun, singular for one: "1 record", "1,234 records".
const fmtCount = (n, noun) => Number(n).toLocaleString("en-US") + (noun ? ` ${noun}${Number(n) === 1 ? "" : "s"}` : "");
const fmtVal = (v) => (v === null || v === undefined || !isFinite(v) ? "–" : Number.isInteger(v) ? String(v)
  : String(+v.toPrecision(6)));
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
function writerNote(w, idle) {
  if (!w) return "";
  if (w.state === "gone") return `The writer (pid ${w.pid}) ended without closing the stream`;
  if (w.state === "closed") return "The writer closed the stream";
  if (idle > 2) return `Idle: no record for ${idle.toFixed(0)} s`;
  return "";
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
      const w = s.writer ? s.writer.state : "unknown";
      cell(tr, w, w === "gone" ? "warn" : "");
      cell(tr, String(s.viewers));
      body.appendChild(tr);
    }
    $("no-streams").hidden = streams.length > 0;
    $("conn").textContent = "";
  } catch (e) {
    $("conn").textContent = "Server not reachable: " + e.message;
  }
}

// ---- the view's settings, kept in the address so that a view can be shared
const DEFAULTS = { layout: "units", time: "view", win: 10, trig: "off", tch: 0, lvl: 0, tmode: "auto", tpos: 0.2,
  mode: "scope", fch: 0 };
function readOpts(query) {
  const q = new URLSearchParams(query);
  const o = { ...DEFAULTS };
  for (const k of Object.keys(DEFAULTS)) if (q.has(k)) o[k] = typeof DEFAULTS[k] === "number" ? Number(q.get(k)) : q.get(k);
  const list = (k) => (q.get(k) || "").split(",").map((x) => (x === "" ? undefined : Number(x)));
  o.ch = q.has("ch") ? list("ch").filter((x) => x !== undefined) : null;
  o.sc = list("sc"); o.off = list("off");
  return o;
}
function saveOpts() {
  const o = view.opts, q = new URLSearchParams();
  for (const k of Object.keys(DEFAULTS)) if (o[k] !== DEFAULTS[k]) q.set(k, o[k]);
  q.set("ch", view.chans.join(","));
  for (const k of ["sc", "off"]) if (o[k].some((x) => x !== undefined)) q.set(k, o[k].join(","));
  history.replaceState(null, "", `#/s/${encodeURIComponent(view.name)}?${q}`);
}

// ---- one stream -----------------------------------------------------------
const view = {
  name: null, info: null, source: null, plot: null, ratePlot: null, specPlot: null, paused: false, zoomed: false,
  chans: [], xs: [], ws: [], seq: [], recs: [], mn: [], mx: [], rx: [], rate: [], frames: 0, fpsCount: 0, fpsAt: 0,
  slotTimer: null, data: null, opts: { ...DEFAULTS, sc: [], off: [] }, t0: null, w0: null, gen: null,
  sweeps: 0, trigSeq: null, trigState: "", detail: null, spectrum: null, lastFrame: null,
};
window.tolvaneView = view;  // for people and tests poking at the page

function plotWidth(el) { return Math.max(320, el.clientWidth || 900); }
const chanInfo = (c) => view.info.params.channels[c] || { name: "ch" + c, unit: "" };
const unitOf = (c) => chanInfo(c).unit || "counts";

// How channel i is drawn: as it is, or stacked: value / scale + offset in
// divisions, the scale (units per division) set or fitted to what is shown.
function transforms(raw) {
  return raw.map(([mx, mn], i) => {
    if (view.opts.layout !== "stack") return (v) => v;
    const off = view.opts.off[i] ?? (view.chans.length - 1 - i), sc = view.opts.sc[i];
    if (sc) return (v) => v / sc + off;
    let lo = Infinity, hi = -Infinity;
    for (const v of mn) if (v !== null) lo = Math.min(lo, v);
    for (const v of mx) if (v !== null) hi = Math.max(hi, v);
    const mid = isFinite(lo) ? (hi + lo) / 2 : 0, s = hi > lo ? (hi - lo) / 0.8 : 1;
    return (v) => (v - mid) / s + off;
  });
}
const drawRaw = (raw) => {
  const tf = transforms(raw);
  return raw.flatMap(([mx, mn], i) => [mx.map((v) => (v === null ? null : tf[i](v))), mn.map((v) => (v === null ? null : tf[i](v)))]);
};

function makeScopePlot() {
  if (view.plot) view.plot.destroy();
  const stack = view.opts.layout === "stack";
  const series = [{ label: "time" }], bands = [], scales = { x: { time: view.opts.time === "wall" } };
  const axes = [{ label: { view: "seconds since the view started", wall: "time of the records (server's clock)",
    stream: "seconds on the stream's own axis" }[view.opts.time] || "", stroke: "#111" }];
  const units = [];
  view.chans.forEach((c, i) => {
    const colour = COLOURS[i % COLOURS.length], unit = unitOf(c);
    const scale = stack ? "div" : "u:" + unit;
    if (!units.includes(unit)) units.push(unit);
    series.push({ label: `${chanInfo(c).name} max`, stroke: colour, width: 1.5, scale });
    series.push({ label: `${chanInfo(c).name} min`, stroke: colour, width: 1.5, scale });
    bands.push({ series: [1 + 2 * i, 2 + 2 * i], fill: colour + "40" });
  });
  if (stack) {
    scales.div = { auto: false, range: [-0.6, view.chans.length - 0.4] };
    axes.push({ scale: "div", label: "divisions (stacked; scale and offset per channel)", stroke: "#111", size: 60 });
  } else {
    units.forEach((u, k) => axes.push({ scale: "u:" + u, label: u, stroke: "#111", size: 80, side: k % 2 ? 1 : 3,
      grid: { show: k === 0 } }));
  }
  const el = $("plot");
  view.plot = new uPlot({
    width: plotWidth(el), height: 420, series, bands, scales, axes,
    legend: { show: false },
    cursor: { drag: { x: true, y: false } },
    hooks: {
      setSelect: [(u) => { if (u.select.width > 0) { view.zoomed = true; askDetail(); } }],
      setCursor: [(u) => legend(u.cursor.idx)],
    },
  }, [[], ...view.chans.flatMap(() => [[], []])], el);
  buildLegend();
}

// The legend shows each channel's latest values, and at the cursor the
// value and time of the point under it.
function buildLegend() {
  const body = $("legend").tBodies[0];
  body.replaceChildren();
  view.chans.forEach((c, i) => {
    const tr = document.createElement("tr");
    const sw = document.createElement("span");
    sw.className = "swatch"; sw.style.background = COLOURS[i % COLOURS.length];
    const td = cell(tr, ""); td.append(sw, chanInfo(c).name);
    cell(tr, unitOf(c));
    cell(tr, ""); cell(tr, "");
    if (view.opts.layout === "stack") {
      for (const [key, val, title] of [["sc", view.opts.sc[i] || "", "units per division (empty: fit)"],
        ["off", view.opts.off[i] ?? "", "offset in divisions"]]) {
        const inp = document.createElement("input");
        inp.type = "number"; inp.value = val; inp.title = title; inp.size = 6; inp.step = "any";
        inp.setAttribute("aria-label", `${chanInfo(c).name}: ${title}`);
        inp.addEventListener("change", () => {
          view.opts[key][i] = inp.value === "" ? (key === "sc" ? 0 : undefined) : Number(inp.value);
          saveOpts(); draw(true);
        });
        cell(tr, "").appendChild(inp);
      }
    }
    body.appendChild(tr);
  });
  $("legend-scale").hidden = $("legend-offset").hidden = view.opts.layout !== "stack";
}
function legend(idx) {
  const d = view.data, rows = $("legend").tBodies[0].rows;
  if (!d || !d[0].length) return;
  const last = d[0].length - 1, at = idx ?? null;
  view.chans.forEach((c, i) => {
    if (!rows[i]) return;
    const src = view.shownRaw;
    const range = (k) => src && src[i] ? `${fmtVal(src[i][1][k])} … ${fmtVal(src[i][0][k])}` : "";
    rows[i].cells[2].textContent = range(last);
    rows[i].cells[3].textContent = at === null ? "" : range(at);
  });
  $("readout").textContent = at === null ? "Hover over the plot for the value and time of a point"
    : `At the cursor: ${fmtX(d[0][at])}`;
}
function fmtX(x) {
  if (view.opts.time === "wall") return new Date(x * 1000).toISOString().replace("T", " ").replace("Z", " UTC");
  return `${x.toFixed(4)} s` + (view.opts.trig !== "off" ? " from the trigger" : "");
}

function makeRatePlot() {
  if (view.ratePlot) view.ratePlot.destroy();
  const el = $("rate-plot");
  view.ratePlot = new uPlot({
    width: plotWidth(el), height: 260,
    series: [{ label: "seconds" }, { label: "records/s (server's clock)", stroke: COLOURS[0], width: 1.5 }],
    scales: { x: { time: false } },
    axes: [{ label: "seconds since the view started" }, { label: "records/s", size: 80 }],
  }, [[], []], el);
}

function trim(keepFrom) {
  let k = 0;
  while (k < view.xs.length && view.xs[k] < keepFrom) k++;
  if (!k) return;
  for (const a of [view.xs, view.ws, view.seq, view.recs]) a.splice(0, k);
  view.mn.forEach((a) => a.splice(0, k)); view.mx.forEach((a) => a.splice(0, k));
}

function resetData() {
  view.xs = []; view.ws = []; view.seq = []; view.recs = [];
  view.mn = view.chans.map(() => []); view.mx = view.chans.map(() => []);
  view.rx = []; view.rate = []; view.t0 = null; view.w0 = null; view.trigSeq = null; view.detail = null;
}

function onFrame(f) {
  view.frames++;
  view.fpsCount++;
  view.lastFrame = f;
  const now = performance.now();
  if (now - view.fpsAt >= 1000) {
    $("fps").textContent = (view.fpsCount * 1000 / (now - view.fpsAt)).toFixed(0) + " frames/s";
    view.fpsCount = 0; view.fpsAt = now;
  }
  if (view.gen !== null && f.gen !== view.gen) resetData();  // a new file: its numbers start afresh
  view.gen = f.gen;
  const note = f.error ? "" : writerNote(f.writer, f.idle);
  $("state").textContent = note;
  $("state").hidden = !note;
  $("state").className = f.writer && f.writer.state === "gone" ? "state warn" : "state";
  // With nothing to draw, the state takes the plot's place.
  $("stream-view").classList.toggle("empty", !!note && !view.xs.length && !view.rx.length);
  if (f.error) { $("losses").textContent = "This view's reader: " + f.error; $("losses").className = "warn"; return; }
  const lost = f.lost_known ? fmtCount(f.lost, "record") : "an unknown number of records";
  const behind = f.skipped ? `; this page fell behind and skipped ${fmtCount(f.skipped, "column")}` : "";
  $("losses").textContent = `This view's reader: slot ${f.slot}, lost ${lost}${behind}; ` +
    `${fmtRate(f.rate)} (server's clock)`;
  $("losses").className = (f.lost || !f.lost_known || f.skipped) ? "warn" : "ok";
  if (f.data) onScope(f); else onRaw(f);
}

function onScope(f) {
  $("scope-block").hidden = false; $("raw-block").hidden = true;
  for (const c of f.cols) {
    if (c.mn.length !== view.chans.length) continue;  // not a data block column
    view.xs.push(c.t); view.ws.push(c.w); view.seq.push(c.s); view.recs.push(c.r);
    c.mn.forEach((v, i) => view.mn[i].push(v));
    c.mx.forEach((v, i) => view.mx[i].push(v));
  }
  if (!view.xs.length) return;
  // The view starts with the newest column of its first frame; the history sent with it is before 0.
  if (view.t0 === null) { view.t0 = view.xs[view.xs.length - 1]; view.w0 = view.ws[view.ws.length - 1]; }
  trim(view.xs[view.xs.length - 1] - Math.max(20, 2 * view.opts.win));
  if (view.opts.mode === "spectrum") return;
  draw(false);
}

const xOf = (k) => view.opts.time === "wall" ? view.ws[k] : view.opts.time === "stream" ? view.xs[k] : view.xs[k] - view.t0;

// A trigger edge at column k: the channel crosses the level between
// column k-1 and column k.
function edgeAt(k, i) {
  const lvl = view.opts.lvl;
  if (view.seq[k] !== view.seq[k - 1] + view.recs[k - 1]) return false;  // records lost between them
  return view.opts.trig === "rise" ? view.mx[i][k - 1] < lvl && view.mx[i][k] >= lvl
    : view.mn[i][k - 1] > lvl && view.mn[i][k] <= lvl;
}

// Columns to draw [from, to) and the x origin, following the trigger.
function sweep() {
  const n = view.xs.length, W = view.opts.win, last = n - 1;
  let from = 0;
  while (from < n && view.xs[from] < view.xs[last] - W) from++;
  if (view.opts.trig === "off") return { from, to: n, origin: null, state: "" };
  const i = Math.max(0, view.chans.indexOf(view.opts.tch));
  const pre = view.opts.tpos * W, post = W - pre;
  for (let k = last; k > 0; k--) {
    if (view.xs[last] - view.xs[k] < post) continue;
    if (view.xs[k] - view.xs[0] < pre) break;
    if (!edgeAt(k, i)) continue;
    if (view.seq[k] === view.trigSeq) return null;  // the same sweep as drawn
    let a = k, b = k;
    while (a > 0 && view.xs[a - 1] >= view.xs[k] - pre) a--;
    while (b < n && view.xs[b] < view.xs[k] + post) b++;
    return { from: a, to: b, origin: k, state: "triggered" };
  }
  if (view.opts.tmode === "auto" && (view.trigAt === undefined || view.xs[last] - view.trigAt > W))
    return { from, to: n, origin: null, state: "auto: no trigger, free running" };
  return null;
}

function draw(force) {
  if (view.paused && !force) return;
  if (view.detail && !force) return;
  let sw = sweep();
  if (!sw && force && view.lastSweep) sw = view.lastSweep;
  if (!sw) {
    if (view.opts.trig !== "off") $("trig-state").textContent = view.trigSeq === null ? "waiting for a trigger" : "triggered (holding)";
    return;
  }
  view.lastSweep = sw;
  if (sw.origin !== null) {
    view.trigSeq = view.seq[sw.origin]; view.trigAt = view.xs[sw.origin]; view.sweeps++;
    if (view.opts.tmode === "single") setPaused(true);
  }
  $("trig-state").textContent = sw.state + (view.opts.tmode === "single" && sw.origin !== null ? "; single: stopped" : "");
  const origin = sw.origin === null ? 0 : xOf(sw.origin);
  const xs = [];
  for (let k = sw.from; k < sw.to; k++) xs.push(xOf(k) - origin);
  view.shownRaw = view.chans.map((_, i) => [view.mx[i].slice(sw.from, sw.to), view.mn[i].slice(sw.from, sw.to)]);
  view.shownSeq = view.seq.slice(sw.from, sw.to);
  view.shownRecs = view.recs.slice(sw.from, sw.to);
  view.data = [xs, ...drawRaw(view.shownRaw)];
  view.plot.setData(view.data, !view.zoomed);
  legend(null);
}

// Full resolution of what a zoomed or paused view shows, from the server's
// recent records.
async function askDetail() {
  const d = view.data, seqs = view.shownSeq;
  if (!d || !d[0].length) return;
  const [lo, hi] = [view.plot.scales.x.min, view.plot.scales.x.max];
  let a = 0, b = d[0].length - 1;
  while (a < b && d[0][a + 1] < lo) a++;
  while (b > a && d[0][b - 1] > hi) b--;
  const from = seqs[a], n = seqs[b] + view.shownRecs[b] - from;
  if (n > DETAIL_MAX) { $("detail").textContent = `Zoom in further for full resolution (${fmtCount(n, "record")})`; return; }
  try {
    const r = await getJSON(`/api/streams/${encodeURIComponent(view.name)}/samples?ch=${view.chans.join(",")}&from=${from}&n=${n}`);
    if (!view.zoomed && !view.paused) return;
    const dt = view.info.params.bin_width_us * 1e-6;
    // Column a starts with record `from`; one point per record after it.
    const xs = r.values[0].map((_, k) => d[0][a] + (r.from + k - from) * dt);
    view.detail = r;
    view.shownRaw = r.values.map((v) => [v, v]);
    view.data = [xs, ...drawRaw(view.shownRaw)];
    view.plot.setData(view.data, false);
    $("detail").textContent = `Full resolution: ${fmtCount(r.values[0].length, "record")} from record ${fmtCount(r.from)}`;
  } catch (e) {
    $("detail").textContent = "No full resolution: " + e.message;
  }
}
function leaveDetail() { view.detail = null; $("detail").textContent = ""; }

// ---- spectrum: magnitude of the FFT of one channel over the window --------
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len, wr = Math.cos(a), wi = Math.sin(a);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const p = i + k, q = p + len / 2, tr = re[q] * cr - im[q] * ci, ti = re[q] * ci + im[q] * cr;
        re[q] = re[p] - tr; im[q] = im[p] - ti; re[p] += tr; im[p] += ti;
        [cr, ci] = [cr * wr - ci * wi, cr * wi + ci * wr];
      }
    }
  }
}
async function refreshSpectrum() {
  if (view.opts.mode !== "spectrum" || view.paused || !view.seq.length || !view.source) return;
  const dt = view.info.params.bin_width_us * 1e-6;
  if (!(dt > 0)) { $("fft-note").textContent = "The stream's bin width is not set: no frequency axis"; return; }
  const c = view.opts.fch;
  let n = 1;
  while (n * 2 <= Math.min(65536, view.opts.win / dt)) n *= 2;
  const end = view.seq[view.seq.length - 1] + view.recs[view.recs.length - 1];
  try {
    const r = await getJSON(`/api/streams/${encodeURIComponent(view.name)}/samples?ch=${c}&from=${end - n}&n=${n}`);
    const v = r.values[0];
    const m = 1 << Math.floor(Math.log2(Math.max(2, v.length)));
    const re = new Float64Array(m), im = new Float64Array(m);
    let mean = 0, count = 0;
    for (let k = 0; k < m; k++) if (v[v.length - m + k] !== null) { mean += v[v.length - m + k]; count++; }
    mean /= count || 1;
    for (let k = 0; k < m; k++) {  // Hann window
      const y = v[v.length - m + k];
      re[k] = (y === null ? 0 : y - mean) * (0.5 - 0.5 * Math.cos(2 * Math.PI * k / m));
    }
    fft(re, im);
    const df = 1 / (m * dt), hz = [], mag = [];
    let peak = 1;
    for (let k = 0; k <= m / 2; k++) {
      hz.push(k * df); mag.push(Math.hypot(re[k], im[k]) * 4 / m);
      if (k && mag[k] > mag[peak]) peak = k;
    }
    view.spectrum = { hz, mag, peakHz: hz[peak], df, n: m };
    if (!view.specPlot) {
      view.specPlot = new uPlot({
        width: plotWidth($("fft-plot")), height: 420,
        series: [{ label: "Hz" }, { label: `${chanInfo(c).name} amplitude (${unitOf(c)})`, stroke: COLOURS[0], width: 1.5 }],
        scales: { x: { time: false } },
        axes: [{ label: "frequency (Hz)" }, { label: `amplitude (${unitOf(c)})`, size: 80 }],
      }, [[], []], $("fft-plot"));
    }
    view.specPlot.setData([hz, mag]);
    $("fft-note").textContent = `${fmtCount(m, "record")}, bin width ${fmtVal(df)} Hz (from the stream's ${view.info.params.bin_width_us} µs per record); ` +
      `peak at ${fmtVal(hz[peak])} Hz, amplitude ${fmtVal(mag[peak])}`;
  } catch (e) {
    $("fft-note").textContent = "No spectrum: " + e.message;
  }
}

function onRaw(f) {
  $("scope-block").hidden = true; $("raw-block").hidden = false;
  if (!view.ratePlot) makeRatePlot();
  for (const c of f.cols) { if (view.w0 === null) view.w0 = c.w; view.rx.push(c.w - view.w0); view.rate.push(f.rate); }
  const last = view.rx.length ? view.rx[view.rx.length - 1] : 0;
  let k = 0;
  while (k < view.rx.length && view.rx[k] < last - view.opts.win) k++;
  view.rx.splice(0, k); view.rate.splice(0, k);
  if (view.paused) return;
  view.ratePlot.setData([view.rx.slice(), view.rate.slice()]);
  if (f.hex) {
    const shown = f.hex.length / 2;
    $("raw-size").textContent = fmtCount(f.size, "byte") + (shown < f.size ? `; the first ${fmtCount(shown)} shown` : "");
    $("hex").textContent = f.hex.match(/.{1,32}/g).map((l, i) =>
      (i * 16).toString(16).padStart(4, "0") + "  " + l.match(/../g).join(" ")).join("\n");
  }
}

function connect() {
  if (view.source) view.source.close();
  resetData();
  view.zoomed = false; leaveDetail();
  view.sweeps = 0; view.lastSweep = null; view.trigAt = undefined;
  makeScopePlot();
  const url = `/api/streams/${encodeURIComponent(view.name)}/scope?ch=${view.chans.join(",")}&window=${Math.min(20, 2 * view.opts.win)}`;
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

function buildControls() {
  const list = $("chan-list"), o = view.opts;
  list.replaceChildren();
  const chans = view.info.params.channels;
  chans.forEach((c) => {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox"; box.value = c.index; box.checked = view.chans.includes(c.index);
    box.addEventListener("change", () => {
      const picked = [...list.querySelectorAll("input:checked")].map((b) => Number(b.value));
      if (picked.length > MAX_CHANNELS) { box.checked = false; return; }
      view.chans = picked; o.sc = []; o.off = [];
      fillChannelChoices(); saveOpts(); connect();
    });
    label.appendChild(box);
    label.append(` ${c.name}${c.unit ? " (" + c.unit + ")" : ""}`);
    list.appendChild(label);
  });
  for (const k of ["layout", "time", "win", "trig", "tmode", "tpos", "lvl", "mode"]) $(k).value = String(o[k]);
  fillChannelChoices();
  showMode();
}
function fillChannelChoices() {
  for (const [id, key] of [["tch", "tch"], ["fch", "fch"]]) {
    const sel = $(id);
    sel.replaceChildren(...view.chans.map((c) => new Option(chanInfo(c).name, c)));
    if (!view.chans.includes(view.opts[key]) && view.chans.length) view.opts[key] = view.chans[0];
    sel.value = String(view.opts[key]);
  }
}
function showMode() {
  const spectrumOn = view.opts.mode === "spectrum";
  $("plot").hidden = spectrumOn; $("legend-block").hidden = spectrumOn; $("fft-block").hidden = !spectrumOn;
  $("trigger").hidden = spectrumOn;
}

async function refreshSlots() {
  const name = view.name;
  try {
    const s = await getJSON("/api/streams/" + encodeURIComponent(name));
    if (name !== view.name) return;  // another stream was chosen meanwhile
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
    refreshSpectrum();
  } catch (e) {
    $("conn").textContent = "Stream gone: " + e.message;
  }
}

async function openStream(name, query) {
  view.name = name;
  view.ratePlot = null;
  if (view.specPlot) { view.specPlot.destroy(); view.specPlot = null; }
  $("title").textContent = name;
  view.opts = readOpts(query);
  try {
    view.info = await getJSON("/api/streams/" + encodeURIComponent(name));
  } catch (e) {
    $("title").textContent = name + ": " + e.message;
    return;
  }
  const p = view.info.params;
  $("desc").textContent = `${p.description ? p.description + " · " : ""}${fmtCount(p.used_channels, "channel")}, ` +
    `bin width ${p.bin_width_us} µs, ${fmtCount(view.info.nodes, "node")} of ${fmtCount(view.info.item_size, "byte")}`;
  const valid = new Set(p.channels.map((c) => c.index));
  view.chans = (view.opts.ch || p.channels.slice(0, 4).map((c) => c.index)).filter((c) => valid.has(c)).slice(0, MAX_CHANNELS);
  buildControls();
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
  const m = location.hash.match(/^#\/s\/([^?]+)(?:\?(.*))?$/);
  $("list-view").hidden = !!m;
  $("stream-view").hidden = !m;
  if (m) openStream(decodeURIComponent(m[1]), m[2] || "");
  else { refreshList(); listTimer = setInterval(refreshList, 1000); }
}

function setPaused(p) {
  view.paused = p;
  $("pause").setAttribute("aria-pressed", String(p));
  $("pause").textContent = p ? "Run" : "Pause";
  if (p) askDetail(); else { leaveDetail(); if (view.opts.tmode === "single") view.trigSeq = null; }
}
$("pause").addEventListener("click", () => setPaused(!view.paused));
$("unzoom").addEventListener("click", () => {
  view.zoomed = false; leaveDetail();
  draw(true);
});
for (const k of ["layout", "time", "win", "trig", "tmode", "tpos", "lvl", "tch", "mode", "fch"]) {
  $(k).addEventListener("change", (e) => {
    const v = e.target.value;
    view.opts[k] = typeof DEFAULTS[k] === "number" ? Number(v) : v;
    saveOpts();
    view.trigSeq = null; view.trigAt = undefined; view.sweeps = 0;
    if (k === "fch" && view.specPlot) { view.specPlot.destroy(); view.specPlot = null; }
    if (k === "layout" || k === "time") { makeScopePlot(); draw(true); } else if (k === "mode") showMode();
  });
}
window.addEventListener("resize", () => {
  if (view.plot) view.plot.setSize({ width: plotWidth($("plot")), height: 420 });
  if (view.ratePlot) view.ratePlot.setSize({ width: plotWidth($("rate-plot")), height: 260 });
});
window.addEventListener("hashchange", route);
route();
