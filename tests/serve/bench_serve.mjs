// Benchmark of tolvane serve (not a test): a 340-channel TDataArray stream
// written at 20,000 blocks/s, viewed by one headless Chromium page, then by
// 20 live-view clients. Prints the server's CPU beside its reader thread's,
// frames per second received, the reader's losses, and memory.
//   TOLVANE_TOOL=build/tools/tolvane node tests/serve/bench_serve.mjs [SECONDS]
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import puppeteer from "puppeteer-core";

const TOOL = process.env.TOLVANE_TOOL;
const SECONDS = Number(process.argv[2] || 10);
const RATE = 20000;
const HZ = 100;  // clock ticks per second in /proc

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "serve-bench-"));
const stream = path.join(dir, "bench");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function threadTicks(pid) {
  const out = { reader: 0, rest: 0 };
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    const comm = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim();
    const f = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8").split(") ")[1].split(" ");
    const ticks = Number(f[11]) + Number(f[12]);
    out[comm === "serve-reader" ? "reader" : "rest"] += ticks;
  }
  return out;
}
const rssMiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024;

function sseClient(port, onFrame) {
  const req = http.get({ host: "127.0.0.1", port, path: "/api/streams/bench/scope?ch=0,1,2,3" }, (res) => {
    let buf = "";
    res.setEncoding("utf8");
    res.on("data", (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf("\n\n")) >= 0) {
        onFrame(JSON.parse(buf.slice(6, i)));
        buf = buf.slice(i + 2);
      }
    });
  });
  req.on("error", () => {});
  return req;
}

async function measure(label, pid, run) {
  await sleep(2000);  // views settle, history sent
  const t0 = threadTicks(pid), w0 = performance.now();
  const r = await run();
  const t1 = threadTicks(pid), dt = (performance.now() - w0) / 1000;
  const pct = (k) => (100 * (t1[k] - t0[k]) / HZ / dt).toFixed(1);
  console.log(`${label}: server CPU beyond its reader ${pct("rest")} % of a core, reader ${pct("reader")} %, ` +
    `RSS ${rssMiB(pid).toFixed(1)} MiB, ${r}`);
}

const gen = spawn(TOOL, ["generate", stream, "-r", String(RATE), "-q"], { stdio: "ignore" });
while (!fs.existsSync(stream + ".#")) await sleep(20);
const server = spawn(TOOL, ["serve", "--listen", "127.0.0.1:0", "--dir", dir], { stdio: ["ignore", "pipe", "inherit"] });
const line = await new Promise((r) => readline.createInterface({ input: server.stdout }).once("line", r));
const port = Number(line.match(/:(\d+)\/$/)[1]);
console.log(`CPU: ${os.cpus()[0].model}, ${os.cpus().length} cores; ${RATE} blocks/s of 340 channels; ${SECONDS} s each`);

await sleep(1000);
await measure("no viewer", server.pid, async () => { await sleep(SECONDS * 1000); return "idle"; });

const browser = await puppeteer.launch({
  executablePath: "/usr/bin/chromium", headless: true,
  userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), "serve-bench-chromium-")),
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
await page.setViewport({ width: 1366, height: 900 });
await page.goto(`http://127.0.0.1:${port}/#/s/bench`);
await page.waitForFunction(() => window.tolvaneView && window.tolvaneView.frames > 10);
await measure("1 Chromium page", server.pid, async () => {
  const f0 = await page.evaluate(() => window.tolvaneView.frames);
  await sleep(SECONDS * 1000);
  const f1 = await page.evaluate(() => window.tolvaneView.frames);
  const lost = await page.evaluate(() => document.getElementById("losses").textContent);
  return `${((f1 - f0) / SECONDS).toFixed(1)} frames/s received; "${lost}"`;
});
await browser.close();

const counts = new Array(20).fill(0);
let lastLost = null;
const clients = counts.map((_, i) => sseClient(port, (f) => { counts[i]++; lastLost = f.lost; }));
await measure("20 live-view clients", server.pid, async () => {
  const c0 = counts.slice();
  await sleep(SECONDS * 1000);
  const fps = counts.map((c, i) => (c - c0[i]) / SECONDS);
  return `frames/s per client min ${Math.min(...fps).toFixed(1)} max ${Math.max(...fps).toFixed(1)}; ` +
    `reader lost ${lastLost} records`;
});
clients.forEach((c) => c.destroy());
await sleep(500);
for (const p of [server, gen]) process.kill(p.pid, "SIGTERM");
await Promise.all([server, gen].map((p) => new Promise((r) => p.once("exit", r))));
fs.rmSync(dir, { recursive: true, force: true });
