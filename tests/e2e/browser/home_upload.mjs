// The home application's resumable upload in headless Chromium against the real binary: a file
// above the size for resumable uploads goes through /v1/upload/ in chunks; the network drops in the
// middle of a chunk (the browser is set offline), the progress bar stays where the server's offset
// is, and once the network returns the upload carries on and the file the server keeps is exact.
// A screenshot of the bar while offline is kept in the working folder (upload-offline.png).
//
// Usage: node home_upload.mjs TARNWICK_BINARY. Exits 77 (skipped) without Chromium or playwright-core.
import crypto from "node:crypto";
import path from "node:path";

import { startHome, openPage, signIn, check, shots } from "./harness.mjs";

const env = await startHome("home_upload.mjs");
await env.run(async ({ base, start }) => {
  const page = await openPage(env);
  const context = page.context();
  await page.goto(start);
  await signIn(page, "root", "first password");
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
      await page.screenshot({ path: path.join(shots, "upload-offline.png") });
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
  check(page.problems.length === 0, "no script or console errors: " + page.problems.join("; "));
});
