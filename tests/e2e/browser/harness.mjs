// What the end-to-end scripts in node share: a free port and the wait for the real binary to listen,
// checks that print what they saw, finding a program on PATH; and for the home application's browser
// tests the binary on a temporary data directory (its first run installs the home application),
// headless Chromium through playwright-core, the application's pages served from web/home/file/ at
// their installed URLs (so the sources under test are the ones in the tree), and signing in.
//
// A browser test calls `startHome(name)`, which exits 77 (skipped) without the browser or
// playwright-core.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
export const appFiles = path.resolve(here, "../../../web/home/file");
export const shots = process.cwd();

// TW_BROWSER=firefox runs the same tests in Debian's Firefox ESR, driven through WebDriver BiDi
// (playwright-core's "moz-firefox" channel), which needs no Firefox build of Playwright's own.
export const engine = process.env.TW_BROWSER === "firefox" ? "firefox" : "chromium";

export function findProgram(names) {
  for (const name of names) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return "";
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitListening(port, child) {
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

export function check(condition, what) {
  if (!condition) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// The application's own files, as the server serves them once installed.
export async function serveAppFiles(context, base) {
  await context.route(base + "/home/v1/file/**", async (route) => {
    const rel = decodeURIComponent(new URL(route.request().url()).pathname.slice("/home/v1/file/".length));
    const file = path.join(appFiles, rel);
    if (!file.startsWith(appFiles + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] || "application/octet-stream" });
  });
}

export async function signIn(page, user, password) {
  await page.waitForSelector("#signin[open]");
  await page.fill("#signin input[name=username]", user);
  await page.fill("#signin input[name=password]", password);
  await page.click("#signin button[type=submit]");
  await page.waitForSelector("#signin", { state: "hidden" });
}

// A JSON request from the page with its session and CSRF header, for arranging what a test needs.
export async function pageApi(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const who = await fetch("/v1/auth/", { credentials: "same-origin" });
    const headers = { "X-CSRFToken": who.headers.get("X-CSRFToken") || "", "Content-Type": "application/json" };
    const reply = await fetch(u, { method: m, headers, credentials: "same-origin", body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: reply.status, body: await reply.json().catch(() => null) };
  }, [method, url, body]);
}

// The real binary on a fresh data directory in a temporary folder, listening on a free port, with
// `args` (e.g. -admin NAME -adminPass PASSWORD). Gives { root, data, port, base, server, listening(),
// stderr(), stop() }: `listening` waits until it accepts connections, `stop` ends it and removes the
// folder.
export async function startServer(binary, prefix, args = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const data = path.join(root, "data");
  const config = path.join(root, "config");
  fs.mkdirSync(data);
  fs.mkdirSync(path.join(config, "tarnwick"), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(config, "tarnwick", "settings.json"),
                   JSON.stringify({ address: "127.0.0.1", port: String(port), dataDir: data, version: "0.2" }));
  const server = spawn(binary, args, {
    cwd: root,
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: config },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  server.stderr.on("data", (d) => { err += d; });
  return {
    root, data, port, server, base: `http://127.0.0.1:${port}`,
    listening: () => waitListening(port, server),
    stderr: () => err,
    stop: async () => {
      server.kill("SIGTERM");
      await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts the server with the administrator root ("first password") and a browser; gives
// { browser, base, start, root, data, run(fn) } where run(fn) runs the test body, prints the server's
// standard error on a failure, stops everything and exits with the test's status.
export async function startHome(name) {
  const binary = process.argv[2] && path.resolve(process.argv[2]);
  if (!binary) {
    console.error(`usage: node ${name} TARNWICK_BINARY`);
    process.exit(2);
  }
  let chromium, firefox;
  try {
    ({ chromium, firefox } = await import("playwright-core"));
  } catch {
    console.log("skipped: playwright-core is not installed (npm ci in tests/e2e/browser)");
    process.exit(SKIP);
  }
  const executablePath = engine === "firefox"
    ? process.env.FIREFOX || findProgram(["firefox-esr", "firefox"])
    : process.env.CHROMIUM || findProgram(["chromium", "chromium-browser", "google-chrome"]);
  if (!executablePath) {
    console.log(`skipped: no ${engine} on PATH`);
    process.exit(SKIP);
  }
  const srv = await startServer(binary, "tarnwick-home-", ["-admin", "root", "-adminPass", "first password"]);
  const { root, data, base } = srv;
  const env = { base, start: base + "/home/v1/file/index.html", root, data, browser: null };
  env.run = async (body) => {
    let failed = false;
    try {
      await srv.listening();
      const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync"];
      env.browser = engine === "firefox"
        ? await firefox.launch({ channel: "moz-firefox", executablePath, headless: true })
        : await chromium.launch({ executablePath, headless: true, args });
      await body(env);
    } catch (err) {
      failed = true;
      console.error(err.stack || err.message);
      console.error(srv.stderr());
    } finally {
      if (env.browser) await env.browser.close();
      await srv.stop();
    }
    process.exit(failed ? 1 : 0);
  };
  return env;
}

// A new page at `width` x `height` with the application's files routed; script errors and console
// errors are collected in page.problems.
export async function openPage(env, options = {}) {
  const settings = { viewport: { width: 1280, height: 860 }, acceptDownloads: true, ...options };
  if (engine === "firefox") delete settings.isMobile;  // Firefox has no mobile emulation
  const context = await env.browser.newContext(settings);
  await serveAppFiles(context, env.base);
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(e.message));
  // A refused request is logged by the browser itself; those are the tested failures, not faults.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) page.problems.push("console: " + m.text());
  });
  return page;
}

// The largest value each upload bar reached, kept by the page (bars go once their upload is done).
export async function watchBars(page) {
  await page.evaluate(() => {
    window.barPeaks = {};
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (c.target.tagName === "PROGRESS" && c.target.hasAttribute("value")) {
          const label = c.target.getAttribute("aria-label");
          window.barPeaks[label] = Math.max(window.barPeaks[label] || 0, Number(c.target.value));
        }
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["value"] });
  });
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive of stored entries: { "app.json": text, "file/": null (a folder), ... } in order.
export function zipOf(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(entries)) {
    const data = content === null ? Buffer.alloc(0) : Buffer.from(content);
    const nameBytes = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0, 6); local.writeUInt16LE(0, 8);
    local.writeUInt16LE(0, 10); local.writeUInt16LE(0x21, 12); local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24); central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(content === null ? 0x10 : 0, 38); central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  const count = Object.keys(entries).length;
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(count, 8); end.writeUInt16LE(count, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
