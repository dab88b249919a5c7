// The serve page in a real headless Chromium: traces move, the values
// drawn are the generator's wave, the slot table names the right slots.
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
const ARTEFACTS = process.env.TOLVANE_ARTEFACTS || os.tmpdir();
const DEADLINE = 300_000;  // only catches a hang: two starved cores under the sanitizers took over 120 s
const RATE = 1000;         // blocks per second; one block per bin

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "serve-page-"));
const name = `page${process.pid}`;
const stream = path.join(dir, name);
const procs = [];
let browser, page, port, catter, chromiumProc, profile;

function start(args, opts = {}) {
  const p = spawn(TOOL, args, { stdio: ["ignore", "pipe", "inherit"], ...opts });
  procs.push(p);
  return p;
}

function info() {
  return JSON.parse(execFileSync(TOOL, ["info", "--json", stream], { encoding: "utf8" }));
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

before(async () => {
  // The generator creates the stream, so that its block n is the stream's record n.
  start(["generate", stream, "--wave", "sine", "-r", String(RATE), "-q"], { stdio: "ignore" });
  const until = Date.now() + DEADLINE;
  while (!fs.existsSync(stream + ".#")) {
    assert.ok(Date.now() < until, "the generator did not create the stream");
    await new Promise((r) => setTimeout(r, 20));
  }
  // Only holds a second slot; starved on a busy machine it may be lapped,
  // which it reports with status 3.
  catter = start(["cat", "-f", "--raw", stream], { stdio: ["ignore", "ignore", "inherit"] });
  const server = start(["serve", "--listen", "127.0.0.1:0", "--dir", dir]);
  const line = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once("line", resolve));
  port = Number(line.match(/:(\d+)\/$/)[1]);
  browser = await startChromium();
  page = await browser.newPage();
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
  if (RMSTREAM) execFileSync(RMSTREAM, [stream]);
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

test("the values drawn are the generator's wave, min and max per column", async () => {
  const v = await page.evaluate(() => {
    const t = window.tolvaneView;
    return { chans: t.chans, seq: t.seq, recs: t.recs, data: t.plot.data.map((a) => Array.from(a)) };
  });
  assert.deepEqual(v.chans, [0, 1, 2, 3]);
  assert.ok(v.seq.length > 100);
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
      assert.ok(Math.abs(maxs[k] - hi) <= 1 && Math.abs(mins[k] - lo) <= 1,
        `channel ${c}, column at record ${v.seq[k]}: drew ${mins[k]}..${maxs[k]}, wave gives ${lo}..${hi}`);
    }
  }
  // The time axis is in seconds of the stream: one block per bin of 1/RATE s.
  const xs = v.data[0];
  assert.ok(Math.abs(xs[xs.length - 1] - v.seq[v.seq.length - 1] / RATE) < 1e-6);
});

test("the slot table shows this server's reader and the other one", async () => {
  const claimed = () => info().slots.filter((s) => s.claimed).map((s) => s.slot).sort();
  assert.equal(claimed().length, 2);
  // Polled rather than waited for, so that a timeout can say what the page showed.
  const shown = () => page.evaluate(() => ({
    rows: [...document.querySelectorAll("#slots tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent)),
    conn: document.getElementById("conn").textContent,
  }));
  const until = Date.now() + DEADLINE;
  let seen = await shown();
  while (seen.rows.length !== 2) {
    assert.ok(Date.now() < until, `the slot table never had 2 rows: ${JSON.stringify(seen)}, ` +
      `the stream: ${JSON.stringify(info().slots.filter((s) => s.claimed))}`);
    await new Promise((r) => setTimeout(r, 200));
    seen = await shown();
  }
  const rows = seen.rows;
  assert.deepEqual(rows.map((r) => Number(r[0])).sort(), claimed());
  const ownSlot = rows.find((r) => r[1] === "this server")[0];
  const other = info().slots.find((s) => s.claimed && s.slot !== Number(ownSlot));
  assert.deepEqual(rows.map((r) => r[1]).sort(), [`pid ${other.owner_pid}`, "this server"]);
  const own = await page.evaluate(() => document.getElementById("losses").textContent);
  assert.match(own, new RegExp(`slot ${ownSlot}, lost 0 records`));
});
