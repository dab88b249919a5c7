// The serve page in a real headless Chromium: traces move, the values
// drawn are the generator's wave, the trigger holds a square wave still,
// the spectrum peaks at the sine's frequency, the slot table names the
// right slots and processes, a stopped writer is said in place of a plot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import puppeteer from "puppeteer-core";

const TOOL = process.env.TOLVANE_TOOL;
const RMSTREAM = process.env.TOLVANE_RMSTREAM;
const LABELS = process.env.TOLVANE_LABELS;
const ARTEFACTS = process.env.TOLVANE_ARTEFACTS || os.tmpdir();
const DEADLINE = 300_000;  // only catches a hang: two starved cores under the sanitizers took over 120 s
const RATE = 1000;         // blocks per second; one block per bin
const START = Date.now() / 1000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "serve-page-"));
const tag = String(process.pid);
const name = `page${tag}`, square = `sq${tag}`, closed = `closed${tag}`, gone = `gone${tag}`, tiny = `tiny${tag}`;
const stream = path.join(dir, name);
const procs = [];
const failed = [];  // answers of 400 and above the page got
let browser, page, port, catter, chromiumProc, profile;

function start(args, opts = {}) {
  const p = spawn(TOOL, args, { stdio: ["ignore", "pipe", "inherit"], ...opts });
  procs.push(p);
  return p;
}

const info = (s = stream) => JSON.parse(execFileSync(TOOL, ["info", "--json", s], { encoding: "utf8" }));
const tick = () => new Promise((r) => setTimeout(r, 20));

// Polls the page until check(state) holds; a deadline only catches a hang,
// and its message says what the page showed last.
async function until(what, read, check) {
  const end = Date.now() + DEADLINE;
  for (;;) {
    const s = await page.evaluate(read);
    if (check(s)) return s;
    assert.ok(Date.now() < end, `${what}: ${JSON.stringify(s).slice(0, 600)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The generator's sine for channel c at block n, as cmd_generate computes it.
const sine = (c, n) => Math.round(1e6 * Math.sin(2 * Math.PI * n / (50 + 10 * c)));

// Chromium is started here rather than by puppeteer.launch, which puts it in a
// session of its own (setsid). On this kernel a new session is a new scheduling
// group, and beside CPU hogs such a group was seen runnable yet not run for
// minutes; in the test's own session it gets its share like every other child.
async function startChromium() {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "serve-chromium-"));
  const chromium = spawn("/usr/bin/chromium", [
    "--headless=new", "--remote-debugging-port=0", "--no-sandbox", "--disable-gpu", "--disable-quic",
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--enable-automation",
    // Chromium lowers the priority of renderers it deems in the background; on a
    // machine busy with other work the page would then barely run.
    "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    `--user-data-dir=${profile}`, "about:blank",
  ], { stdio: ["ignore", "ignore", "pipe"] });
  chromiumProc = chromium;
  process.once("exit", () => { if (chromium.exitCode === null) chromium.kill("SIGKILL"); });
  const endpoint = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: chromium.stderr });
    lines.on("line", (l) => {
      const m = l.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    chromium.once("exit", (code) => reject(new Error(`Chromium exited with status ${code} before it listened`)));
  });
  chromium.stderr.resume();
  // A starved machine answers late; only a hang runs out.
  return puppeteer.connect({ browserWSEndpoint: endpoint, protocolTimeout: DEADLINE, defaultViewport: null });
}

async function waitForFile(s) {
  const end = Date.now() + DEADLINE;
  while (!fs.existsSync(s + ".#")) {
    assert.ok(Date.now() < end, `the generator did not create ${s}`);
    await tick();
  }
}

async function open(hash) {
  await page.evaluate((h) => { location.hash = h; }, hash);
}

before(async () => {
  // Each generator creates its stream, so that its block n is the stream's record n.
  start(["generate", stream, "--wave", "sine", "-r", String(RATE), "-q"], { stdio: "ignore" });
  start(["generate", path.join(dir, square), "--wave", "square", "-r", String(RATE), "-q"], { stdio: "ignore" });
  start(["generate", path.join(dir, closed), "-n", "50", "-r", "0", "-q"], { stdio: "ignore" });
  const doomed = spawn(TOOL, ["generate", path.join(dir, gone), "-r", String(RATE), "-q"], { stdio: "ignore" });
  await waitForFile(stream);
  await waitForFile(path.join(dir, gone));
  for (const end = Date.now() + DEADLINE; info(path.join(dir, gone)).writer.state !== "writing"; await tick())
    assert.ok(Date.now() < end, "the generator did not open its stream");
  doomed.kill("SIGKILL");  // ends without closing its stream
  // Units as a data-acquisition writer labels its channels.
  execFileSync(LABELS, [stream, "t C", "u1 V", "i mA", "u2 V"]);
  // Only holds a second slot; starved on a busy machine it may be lapped,
  // which it reports with status 3.
  catter = start(["cat", "-f", "--raw", stream], { stdio: ["ignore", "ignore", "inherit"] });
  const server = start(["serve", "--listen", "127.0.0.1:0", "--dir", dir]);
  const line = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once("line", resolve));
  port = Number(line.match(/:(\d+)\/$/)[1]);
  browser = await startChromium();
  page = await browser.newPage();
  page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  await page.setViewport({ width: 1366, height: 900 });
  await page.goto(`http://127.0.0.1:${port}/#/s/${name}`);
  await page.waitForFunction(() => window.tolvaneView && window.tolvaneView.xs.length > 100, { timeout: DEADLINE });
});

after(async () => {
  if (browser) await browser.close();
  if (chromiumProc && chromiumProc.exitCode === null && chromiumProc.signalCode === null)
    await new Promise((r) => chromiumProc.once("exit", r));
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  for (const p of procs) if (p.exitCode === null) process.kill(p.pid, "SIGTERM");
  await Promise.all(procs.map((p) => p.exitCode === null ? new Promise((r) => p.once("exit", r)) : null));
  // Each ends cleanly on SIGTERM; a sanitizer report would make it fail.
  assert.deepEqual(procs.map((p) => (p === catter && p.exitCode === 3 ? 0 : p.exitCode)), procs.map(() => 0));
  if (RMSTREAM) execFileSync(RMSTREAM, [name, square, closed, gone, tiny].map((n) => path.join(dir, n)));
  fs.rmSync(dir, { recursive: true, force: true });
});

test("traces move", async () => {
  const plot = await page.$("#plot canvas");
  const first = Buffer.from(await plot.screenshot());
  const frames = await page.evaluate(() => window.tolvaneView.frames);
  await page.waitForFunction((f) => window.tolvaneView.frames >= f + 10, { timeout: DEADLINE }, frames);
  const second = Buffer.from(await plot.screenshot());
  assert.ok(first.length > 1000 && !first.equals(second), "the plot area did not change");
  await page.screenshot({ path: path.join(ARTEFACTS, "serve-page.png") });
});

const drawn = () => {
  const t = window.tolvaneView;
  return { chans: t.chans, seq: t.shownSeq, recs: t.shownRecs, data: t.plot.data.map((a) => Array.from(a)),
    legend: [...document.querySelectorAll("#legend tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent)),
    axes: t.plot.axes.length, scales: t.plot.series.slice(1).map((s) => s.scale), hash: location.hash };
};

// Every column drawn holds the min and max of the generator's sine over its records.
function assertSine(v, transform = (i, y) => y, tol = 1) {
  for (const [i, c] of v.chans.entries()) {
    const maxs = v.data[1 + 2 * i], mins = v.data[2 + 2 * i];
    assert.equal(maxs.length, v.seq.length);
    for (let k = 0; k < v.seq.length; k++) {
      let lo = Infinity, hi = -Infinity;
      for (let n = v.seq[k]; n < v.seq[k] + v.recs[k]; n++) {
        lo = Math.min(lo, sine(c, n));
        hi = Math.max(hi, sine(c, n));
      }
      // Rounding of the same sine in C and in JS may differ by one count.
      assert.ok(Math.abs(maxs[k] - transform(i, hi)) <= tol && Math.abs(mins[k] - transform(i, lo)) <= tol,
        `channel ${c}, column at record ${v.seq[k]}: drew ${mins[k]}..${maxs[k]}, wave gives ${lo}..${hi}`);
    }
  }
}

test("the values drawn are the generator's wave, on one axis per unit, with a legend of values", async () => {
  const v = await page.evaluate(drawn);
  assert.deepEqual(v.chans, [0, 1, 2, 3]);
  assert.ok(v.seq.length > 100);
  assertSine(v);
  // Seconds since the view started: one block per bin of 1/RATE s.
  const xs = v.data[0], last = xs.length - 1;
  assert.ok(Math.abs((xs[last] - xs[0]) - (v.seq[last] - v.seq[0]) / RATE) < 1e-6);
  // Units C, V, mA, V: three axes beside time, each channel on its unit's.
  assert.equal(v.axes, 4);
  assert.deepEqual(v.scales, ["u:C", "u:C", "u:V", "u:V", "u:mA", "u:mA", "u:V", "u:V"]);
  // The legend shows the latest column's values without hovering.
  for (const [i, row] of v.legend.entries()) {
    const [lo, hi] = row[2].split(" … ").map(Number);
    assert.deepEqual([lo, hi], [v.data[2 + 2 * i][last], v.data[1 + 2 * i][last]], row.join(" | "));
  }
});

test("a paused view: its window at full resolution, and the value and time under the cursor", async () => {
  await page.evaluate(() => document.getElementById("pause").click());
  const v = await until("the full-resolution records", () => {
    const t = window.tolvaneView;
    return { detail: t.detail && { from: t.detail.from, values: t.detail.values }, xs: Array.from(t.plot.data[0]),
      chans: t.chans, note: document.getElementById("detail").textContent };
  }, (s) => s.detail);
  const n = v.detail.values[0].length;
  assert.ok(n > 1000, v.note);
  for (const [i, c] of v.chans.entries())
    for (let k = 0; k < n; k++)
      assert.ok(Math.abs(v.detail.values[i][k] - sine(c, v.detail.from + k)) <= 1, `channel ${c}, record ${v.detail.from + k}`);
  assert.ok(Math.abs((v.xs[n - 1] - v.xs[0]) - (n - 1) / RATE) < 1e-6, "one point per record, 1/RATE s apart");

  const box = await (await page.$("#plot .u-over")).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const r = await until("a read-out at the cursor", () => {
    const t = window.tolvaneView, k = t.plot.cursor.idx;
    return { k, x: k === null ? null : t.plot.data[0][k], readout: document.getElementById("readout").textContent,
      row: [...document.querySelectorAll("#legend tbody tr")][0].cells[3].textContent,
      value: k === null ? null : t.detail.values[0][k] };
  }, (s) => s.k !== null && s.row !== "");
  assert.match(r.readout, new RegExp(`At the cursor: ${r.x.toFixed(4)} s`));
  assert.deepEqual(r.row.split(" … ").map(Number), [r.value, r.value]);
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.getElementById("pause").click());
});

test("stacked traces with a scale and an offset, kept in the address", async () => {
  await page.select("#layout", "stack");
  await page.evaluate(() => {
    const [scale, offset] = document.querySelectorAll("#legend tbody tr")[1].querySelectorAll("input");
    scale.value = "1000000"; scale.dispatchEvent(new Event("change"));
    offset.value = "2"; offset.dispatchEvent(new Event("change"));
  });
  let v = await page.evaluate(drawn);
  assert.match(v.hash, /layout=stack/);
  assert.match(v.hash, /sc=[^&]*%2C1000000|sc=,1000000/);
  // Channel 1 (second) drawn as value / 1e6 + 2 divisions.
  assertSine({ ...v, chans: [v.chans[1]], data: [v.data[0], v.data[3], v.data[4]] }, (i, y) => y / 1e6 + 2, 1.01e-6);
  // The same address opens the same view.
  await page.reload();
  v = await until("the view from the address", () => window.tolvaneView.plot && window.tolvaneView.xs.length > 10 &&
    { layout: document.getElementById("layout").value, sc: window.tolvaneView.opts.sc, scales: window.tolvaneView.plot.series.slice(1).map((s) => s.scale) },
  (s) => s && s.layout === "stack");
  assert.equal(v.sc[1], 1e6);
  assert.ok(v.scales.every((s) => s === "div"));
  await page.select("#layout", "units");
});

test("time as the records' clock time", async () => {
  await page.select("#time", "wall");
  const v = await until("clock times", drawn, (s) => s.data[0].length > 10 && s.data[0][0] > 1e9);
  const now = Date.now() / 1000;
  const xs = v.data[0];
  for (let k = 1; k < xs.length; k++) assert.ok(xs[k] >= xs[k - 1]);
  assert.ok(xs[0] >= START - 0.001 && xs[xs.length - 1] <= now + 0.001, `${xs[0]}..${xs[xs.length - 1]} not in ${START}..${now}`);
  await page.select("#time", "view");
});

test("the spectrum peaks at the sine's frequency, bins from the stream's bin width", async () => {
  await open(`#/s/${name}?mode=spectrum&fch=2&ch=0,2`);
  const s = await until("a spectrum", () => window.tolvaneView.spectrum, (x) => x && x.n >= 1024);
  const want = RATE / (50 + 10 * 2);  // channel 2: a period of 70 blocks
  assert.ok(Math.abs(s.df - RATE / s.n) < 1e-9, `bin width ${s.df} Hz for ${s.n} records of 1/${RATE} s`);
  assert.ok(Math.abs(s.peakHz - want) <= s.df, `peak at ${s.peakHz} Hz, the sine is at ${want} Hz`);
});

test("the trigger holds a square wave still", async () => {
  // Channel 0's square: 50 records a period, high for the first 25.
  await open(`#/s/${square}?ch=0&trig=rise&lvl=0&tmode=normal&tpos=0.5&win=1`);
  const sweeps = new Map();  // trigger record -> what was drawn
  const end = Date.now() + DEADLINE;
  let same = [];
  while (same.length < 4) {
    const s = await page.evaluate(() => {
      const t = window.tolvaneView, f = t.lastFrame;
      return t.trigSeq === null || !f ? null : { at: t.trigSeq, lost: f.lost, gen: f.gen, skipped: f.skipped,
        state: document.getElementById("trig-state").textContent, data: t.plot.data.map((a) => Array.from(a)) };
    });
    if (s && !sweeps.has(s.at)) sweeps.set(s.at, s);
    // Sweeps compared only while nothing was lost or skipped between them
    // (a gap shifts the columns against the wave).
    same = [...sweeps.values()].filter((x) => s && x.lost === s.lost && x.gen === s.gen && !x.skipped);
    assert.ok(Date.now() < end, `only ${sweeps.size} sweeps seen`);
    await new Promise((r) => setTimeout(r, 30));
  }
  const round = (a) => a.map((x) => Math.round(x * 1e6));
  const [first, ...rest] = same;
  assert.match(first.state, /triggered/);
  const zero = first.data[0].indexOf(0);
  assert.ok(first.data[1][zero] >= 0 && first.data[1][zero - 1] < 0, "the edge is at the trigger's time");
  for (const s of rest) {
    assert.equal((s.at - first.at) % 50, 0, "triggers a whole number of periods apart");
    assert.deepEqual(round(s.data[0]), round(first.data[0]));
    assert.deepEqual(s.data.slice(1), first.data.slice(1));
  }
});

test("a stream whose writer closed or vanished says so in place of the plot", async () => {
  for (const [s, text] of [[closed, /The writer closed the stream/], [gone, /ended without closing the stream/]]) {
    await open(`#/s/${s}`);
    await until(`the state of ${s}`, () => document.getElementById("state").textContent, (t) => text.test(t));
  }
  await open("#/");
  const rows = await until("the list", () => [...document.querySelectorAll("#streams tbody tr")].map((tr) =>
    [...tr.cells].map((c) => c.textContent)), (r) => r.length === 4);
  const writer = Object.fromEntries(rows.map((r) => [r[0], r[6]]));
  assert.deepEqual(writer, { [name]: "writing", [square]: "writing", [closed]: "closed", [gone]: "gone" });
});

test("the slot table shows this server's reader and the other one, with its command", async () => {
  await open(`#/s/${name}`);
  const claimed = () => info().slots.filter((s) => s.claimed).map((s) => s.slot).sort();
  const seen = await until("the slot table with 2 rows", () => ({
    rows: [...document.querySelectorAll("#slots tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent)),
    conn: document.getElementById("conn").textContent,
  }), (s) => s.rows.length === 2);
  const rows = seen.rows;
  assert.equal(claimed().length, 2);
  assert.deepEqual(rows.map((r) => Number(r[0])).sort(), claimed());
  const ownSlot = rows.find((r) => r[1] === "this server")[0];
  const other = info().slots.find((s) => s.claimed && s.slot !== Number(ownSlot));
  assert.deepEqual(rows.map((r) => r[1]).sort(), [`pid ${other.owner_pid} (tolvane)`, "this server"]);
  const own = await until("the view's reader", () => document.getElementById("losses").textContent, (t) => /slot/.test(t));
  assert.match(own, new RegExp(`slot ${ownSlot}, lost 0 records`));
});

test("one of a thing is said in the singular: a record of one byte", async () => {
  // Framed records ('cat --raw' form) of one byte each, fed one at a time;
  // the stream is made with the first, the view shows the second.
  const feeder = start(["write", path.join(dir, tiny)], { stdio: ["pipe", "ignore", "inherit"] });
  const oneByte = (c) => Buffer.from([1, 0, 0, 0, c.charCodeAt(0)]);
  feeder.stdin.write(oneByte("a"));
  // The server's list follows the folder: the view is opened once it holds the stream.
  const listed = (n) => fetch("/api/streams").then((r) => r.json()).then((l) => l.some((x) => x.name === n));
  for (const end = Date.now() + DEADLINE; !(await page.evaluate(listed, tiny)); await tick())
    assert.ok(Date.now() < end, "the server did not list the new stream");
  await open(`#/s/${tiny}`);
  // The view's reader claimed its slot: it gets every record written from now on.
  for (const end = Date.now() + DEADLINE; !info(path.join(dir, tiny)).slots.some((x) => x.claimed); await tick())
    assert.ok(Date.now() < end, "the view did not claim a slot");
  feeder.stdin.write(oneByte("z"));
  const seen = await until("the last record", () => ({ size: document.getElementById("raw-size").textContent,
    hex: document.getElementById("hex").textContent }), (s) => s.size !== "");
  assert.equal(seen.size, "1 byte");
  assert.match(seen.hex, /^0000  [0-9a-f]{2}$/, "one byte in the dump");
  feeder.stdin.end();
  await new Promise((r) => (feeder.exitCode === null ? feeder.once("exit", r) : r()));
  assert.equal(feeder.exitCode, 0);
});

test("no request of the page failed (its icon included)", () => {
  assert.deepEqual(failed, []);
});
