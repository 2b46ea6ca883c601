// The shipped pages in a real browser: the real binary on an empty data directory, driven in headless
// Chromium. The first-run form shows the store's error and then makes the administrator; "/" then
// shows the public start page, whose sign-in form reports a refused logon; a missing page is the
// 404 page naming the path.
//
// Usage: node start_page.mjs TARNWICK_BINARY. Exits 77 (skipped) when Chromium or playwright-core
// is missing: install Debian's chromium and run `npm ci` in this folder.
import path from "node:path";

import { SKIP, check, findProgram, startServer } from "./harness.mjs";

const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary) {
  console.error("usage: node start_page.mjs TARNWICK_BINARY");
  process.exit(2);
}

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed (npm ci in tests/e2e/browser)");
  process.exit(SKIP);
}
const executablePath = process.env.CHROMIUM || findProgram(["chromium", "chromium-browser", "google-chrome"]);
if (!executablePath) {
  console.log("skipped: no chromium on PATH");
  process.exit(SKIP);
}

const srv = await startServer(binary, "tarnwick-browser-", []);
const { base } = srv;

let browser;
let failed = false;
try {
  await srv.listening();
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  browser = await chromium.launch({ executablePath, headless: true, args });
  const page = await browser.newPage();

  await page.goto(base + "/");
  check(await page.textContent("h1") === "Welcome to your new tarnwick instance!", "the first-run page");
  check(await page.locator(".error").count() === 0, "no error line before a post");

  await page.fill("#username", "root");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  check((await page.textContent(".error")).includes("Password not specified, a password is required"),
        "an empty password shows the store's error");

  await page.fill("#username", "root");
  await page.fill("#password", "the first password");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  check(new URL(page.url()).pathname === "/", "the form leads back to /");
  check(await page.textContent("h1") === "tarnwick", "the public start page");
  check(await page.isVisible("#signin"), "its sign-in form");

  await page.fill("#username", "root");
  await page.fill("#password", "not the password");
  await page.click("#signin button");
  await page.waitForFunction(() => document.getElementById("message").textContent !== "");
  check(new URL(page.url()).pathname === "/", "a refused sign-in stays on the page with a message");

  await page.goto(base + "/no/such/page");
  check(await page.textContent("h1") === "Page not found", "the 404 page");
  check(await page.textContent("#path") === "/no/such/page", "it names the path");
} catch (err) {
  failed = true;
  console.error(err.message);
  console.error(srv.stderr());
} finally {
  if (browser) await browser.close();
  await srv.stop();
}
process.exit(failed ? 1 : 0);
