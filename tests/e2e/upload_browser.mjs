// The home application's resumable upload in headless Chromium against the real binary: a file
// above the size for resumable uploads goes through /v1/upload/ in chunks; the network drops in the
// middle of a chunk (the browser is set offline), the progress bar stays where the server's offset
// is, and once the network returns the upload carries on and the file the server keeps is exact.
// A screenshot of the bar while offline is kept in the working folder (upload-offline.png).
//
// Usage: node upload_browser.mjs TARNWICK_BINARY. Exits 77 (skipped) without Chromium or playwright-core.
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary) {
  console.error("usage: node upload_browser.mjs TARNWICK_BINARY");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const appFiles = path.resolve(here, "../../web/home/file");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return "";
}

let chromium;
try {
  ({ chromium } = await import(path.join(here, "browser/node_modules/playwright-core/index.mjs")));
} catch {
  console.log("skipped: playwright-core is not installed (npm ci in tests/e2e/browser)");
  process.exit(SKIP);
}
const executablePath = findChromium();
if (!executablePath) {
  console.log("skipped: no chromium on PATH");
  process.exit(SKIP);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitListening(port, child) {
  for (let i = 0; i < 3000; i++) {
    if (child.exitCode !== null) throw new Error(`server ended with status ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => { c.destroy(); resolve(true); });
      c.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("server did not start");
}

function check(condition, what) {
  if (!condition) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// The application's own files at the URLs they have once installed (as home_app.mjs serves them).
async function serveAppFiles(context, base) {
  await context.route(base + "/home/v1/file/**", async (route) => {
    const rel = decodeURIComponent(new URL(route.request().url()).pathname.slice("/home/v1/file/".length));
    const file = path.join(appFiles, rel);
    if (!file.startsWith(appFiles + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] || "application/octet-stream" });
  });
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-upload-"));
const data = path.join(root, "data");
const config = path.join(root, "config");
fs.mkdirSync(data);
fs.mkdirSync(path.join(config, "tarnwick"), { recursive: true });
const port = await freePort();
fs.writeFileSync(path.join(config, "tarnwick", "settings.json"),
                 JSON.stringify({ address: "127.0.0.1", port: String(port), dataDir: data, version: "0.2" }));
const server = spawn(binary, ["-admin", "root", "-adminPass", "first password"], {
  cwd: root,
  env: { ...process.env, HOME: root, XDG_CONFIG_HOME: config },
  stdio: ["ignore", "ignore", "pipe"],
});
let serverErr = "";
server.stderr.on("data", (d) => { serverErr += d; });

let browser;
let failed = false;
try {
  await waitListening(port, server);
  browser = await chromium.launch({ executablePath, headless: true,
                                    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking"] });
  const base = `http://127.0.0.1:${port}`;
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await serveAppFiles(context, base);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(base + "/home/v1/file/index.html");
  await page.fill("#signin input[name=username]", "root");
  await page.fill("#signin input[name=password]", "first password");
  await page.click("#signin button[type=submit]");
  await page.waitForSelector("#view[data-ready=files]");

  // Small sizes so that a test-sized file takes the resumable path in several chunks.
  await page.evaluate(async () => {
    const m = await import("/home/v1/file/js/upload.js");
    m.resumable.from = 100 * 1024;
    m.resumable.chunk = 64 * 1024;
    m.resumable.delays = [50, 100, 200];
  });

  // The third PATCH meets a dropped network; the network returns a moment later.
  let patches = 0;
  let offlineShot = null;
  const seenOffsets = [];
  await context.route(base + "/v1/upload/**", async (route) => {
    const req = route.request();
    if (req.method() !== "PATCH") return route.continue();
    patches++;
    seenOffsets.push(Number(req.headers()["upload-offset"]));
    if (patches !== 3) return route.continue();
    await context.setOffline(true);
    await route.abort("internetdisconnected");
    offlineShot = (async () => {
      await page.waitForFunction(() => document.querySelector(".uploads li .note")?.textContent.includes("waiting for the network"));
      await page.screenshot({ path: path.join(process.cwd(), "upload-offline.png") });
      const value = await page.evaluate(() => document.querySelector(".uploads progress").value);
      await context.setOffline(false);
      return value;
    })();
  });

  const content = crypto.randomBytes(300 * 1024 + 77);
  await page.setInputFiles("#upload-input", { name: "big.bin", mimeType: "application/octet-stream", buffer: content });
  await page.waitForSelector(".rows button.name:has-text('big.bin')", { timeout: 30000 });
  const barWhileOffline = await offlineShot;
  check(barWhileOffline > 0 && barWhileOffline < 100, `the bar held its place while offline, waiting for the network (${barWhileOffline}%)`);
  const chunks = Math.ceil(content.length / (64 * 1024));
  check(patches === chunks + 1, `one chunk was sent again after the network returned (${patches} PATCHes for ${chunks} chunks)`);
  check(seenOffsets[3] === seenOffsets[2], "the retried chunk started at the offset the server kept");
  const served = await page.evaluate(async () => {
    const r = await fetch("/v1/file/big.bin", { credentials: "same-origin" });
    const bytes = new Uint8Array(await r.arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  });
  const md5 = (b) => crypto.createHash("md5").update(b).digest("hex");
  check(md5(Buffer.from(served, "base64")) === md5(content), "the server's file has the upload's MD5");
  check(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("tarnwick-upload:")).length) === 0,
        "a finished upload leaves nothing to resume");
  check(pageErrors.length === 0, "no script errors: " + pageErrors.join("; "));
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
  console.error("server stderr:\n" + serverErr);
} finally {
  if (browser) await browser.close();
  server.kill("SIGTERM");
  await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
