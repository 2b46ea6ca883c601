// The home application's first load against a static page of the same size from nginx, in the same
// headless Chromium (see run.sh). Each load is cold: a fresh browser context (no cache) that carries
// only the session cookie. Bytes transferred are the wire sizes Chromium reports (headers and bodies
// of every request of the load); times run from the navigation's start to the frame after the file
// list's first row (or the static page's last element) is in the document.
//
// Usage: node first_load.mjs TARNWICK_BINARY TMP_DIR (nginx already serves TMP_DIR/static).
// WATERFALL=1 also prints each home load's requests with their start and end times; TRACE=FILE
// writes a Chromium trace of the first one; COMPARE_FILES=DIR measures those sources beside the
// installed ones in the same rounds.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, tmp] = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS || 9);
const { TW_PORT, NGINX_PORT, SERVER_CPUS, WRK_CPUS } = process.env;
const require = createRequire(path.resolve(here, "../../tests/e2e/browser/package.json"));
const { chromium } = require("playwright-core");

function waitListening(port) {
  return new Promise((resolve, reject) => {
    let tries = 0;
    const attempt = () => {
      const c = net.connect(port, "127.0.0.1", () => { c.destroy(); resolve(); });
      c.once("error", () => (++tries > 500 ? reject(new Error(`nothing listens on ${port}`)) : setTimeout(attempt, 20)));
    };
    attempt();
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const data = path.join(tmp, "data");
const config = path.join(tmp, "config");
fs.mkdirSync(data, { recursive: true });
fs.mkdirSync(path.join(config, "tarnwick"), { recursive: true });
fs.writeFileSync(path.join(config, "tarnwick", "settings.json"),
                 JSON.stringify({ address: "127.0.0.1", port: TW_PORT, dataDir: data, version: "0.2" }));
const server = spawn("taskset", ["-c", SERVER_CPUS, binary, "-admin", "root", "-adminPass", "bench password"], {
  cwd: tmp, env: { ...process.env, HOME: tmp, XDG_CONFIG_HOME: config }, stdio: ["ignore", "ignore", "inherit"],
});
const wrapper = path.join(tmp, "chromium.sh");
fs.writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${WRK_CPUS} chromium "$@"\n`, { mode: 0o755 });

const tw = `http://127.0.0.1:${TW_PORT}`;
const static_ = `http://127.0.0.1:${NGINX_PORT}`;
const auth = { Authorization: "Basic " + Buffer.from("root:bench password").toString("base64") };
let browser;
try {
  await waitListening(Number(TW_PORT));
  // COMPARE_FILES=DIR: other sources of the application (say an older version's web/home/file) are
  // measured too, in the same rounds, laid over the installed files for their loads.
  const installed = path.join(data, "application", "home", "file");
  const installedCopy = path.join(tmp, "installed-home");
  const useFiles = (dir) => fs.cpSync(dir, installed, { recursive: true, force: true });
  browser = await chromium.launch({ executablePath: wrapper, headless: true,
                                    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"] });
  // A folder of 50 files and a session cookie.
  const setup = await browser.newContext();
  for (let i = 0; i < 50; i++) {
    const reply = await setup.request.post(tw + "/v1/file/", { headers: auth,
      multipart: { file: { name: `document-${i}.txt`, mimeType: "text/plain", buffer: Buffer.from("x".repeat(100 * i)) } } });
    if (reply.status() !== 201) throw new Error(`upload: ${reply.status()} ${await reply.text()}`);
  }
  const signin = await setup.request.post(tw + "/v1/auth/session/", { headers: auth });
  if (signin.status() !== 201) throw new Error(`sign-in: ${signin.status()}`);
  const storageState = await setup.storageState();
  await setup.close();

  const load = async (url, selector, cookies) => {
    const context = await browser.newContext(cookies ? { storageState } : {});
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    let bytes = 0;
    let requests = 0;
    cdp.on("Network.loadingFinished", (e) => { bytes += e.encodedDataLength; requests++; });
    await page.addInitScript((sel) => {
      window.__painted = new Promise((resolve) => {
        const look = () => (document.querySelector(sel) ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(look));
        requestAnimationFrame(look);
      });
    }, selector);
    if (process.env.TRACE && cookies) await browser.startTracing(page, { path: process.env.TRACE, screenshots: false, categories: ["devtools.timeline", "v8.execute", "blink", "loading", "toplevel", "disabled-by-default-devtools.timeline", "blink.user_timing"] });
    await page.goto(url);
    const ms = await page.evaluate(() => window.__painted);
    if (process.env.TRACE && cookies) await browser.stopTracing();
    const title = await page.title();
    if (process.env.WATERFALL && cookies) {
      const entries = await page.evaluate(() => performance.getEntriesByType("resource").map((e) =>
        `${e.startTime.toFixed(0).padStart(5)} ${e.responseEnd.toFixed(0).padStart(5)}  ${e.name.replace(location.origin, "")}`));
      const nav = await page.evaluate(() => { const n = performance.getEntriesByType("navigation")[0]; return `${n.responseEnd.toFixed(0)} ${n.domContentLoadedEventEnd.toFixed(0)}`; });
      console.log(`load: painted ${ms.toFixed(0)} ms; document received, DOMContentLoaded: ${nav}\n  start   end  resource\n` + entries.join("\n"));
    }
    await context.close();
    return { ms, bytes, requests, title };
  };

  const homeSelector = ".list[data-loaded=true] .rows .row";
  const first = await load(tw + "/", homeSelector, true);
  if (!first.title.startsWith("Home")) throw new Error(`"/" did not serve the home application (title "${first.title}")`);
  // The static page: the same number of bytes in one file, its last element the one waited for.
  const row = "<p>A line of static text that stands in for the application's code and data.</p>\n";
  const head = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Static</title></head><body>\n";
  const tail = "<div id=\"ready\">ready</div></body></html>\n";
  let body = head;
  while (body.length + row.length + tail.length < first.bytes) body += row;
  fs.writeFileSync(path.join(tmp, "static", "index.html"), body + tail);

  const home = [];
  const flat = [];
  const other = [];
  let otherBytes = 0;
  let staticBytes = 0;
  const compare = process.env.COMPARE_FILES;
  if (compare) fs.cpSync(installed, installedCopy, { recursive: true });
  for (let i = 0; i < rounds; i++) {
    home.push((await load(tw + "/", homeSelector, true)).ms);
    const s = await load(static_ + "/", "#ready", false);
    flat.push(s.ms);
    staticBytes = s.bytes;
    if (compare) {
      fs.rmSync(installed, { recursive: true });
      useFiles(installedCopy);
      useFiles(compare);
      const o = await load(tw + "/", homeSelector, true);
      other.push(o.ms);
      otherBytes = o.bytes;
      fs.rmSync(installed, { recursive: true });
      useFiles(installedCopy);
    }
  }
  const h = median(home);
  const s = median(flat);
  if (compare) {
    console.log(`${compare}: ${otherBytes} bytes transferred; file list painted / static page painted ${(median(other) / s).toFixed(2)}, ` +
                `against these sources ${(median(other) / h).toFixed(2)}`);
  }
  console.log(`home first load: ${first.bytes} bytes transferred (${(first.bytes / 1024).toFixed(1)} KiB) in ${first.requests} requests; limit 300 KiB`);
  console.log(`static page from nginx: ${staticBytes} bytes transferred in 1 request`);
  console.log(`file list painted / static page painted, median of ${rounds} cold loads each: ${(h / s).toFixed(2)} (goal <= 1.5)`);
  console.log(`  (medians ${h.toFixed(0)} ms and ${s.toFixed(0)} ms on a shared machine; quote the ratio)`);
} finally {
  if (browser) await browser.close();
  server.kill("SIGTERM");
  await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
}
