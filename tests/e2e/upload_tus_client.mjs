// tus-js-client (the protocol's reference client, from npm) in node against the real binary: a file
// uploaded in small chunks through a proxy that cuts the connection once in the middle of a PATCH;
// the client retries, asks the server for its offset and finishes, and the file the server keeps
// has the upload's exact MD5.
//
// Usage: node upload_tus_client.mjs TARNWICK_BINARY. Exits 77 (skipped) without tus-js-client
// (npm ci in tests/e2e/browser).
import crypto from "node:crypto";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { SKIP, check, startServer } from "./browser/harness.mjs";

const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary) {
  console.error("usage: node upload_tus_client.mjs TARNWICK_BINARY");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
let tus;
try {
  tus = createRequire(path.join(here, "browser", "package.json"))("tus-js-client");
} catch {
  console.log("skipped: tus-js-client is not installed (npm ci in tests/e2e/browser)");
  process.exit(SKIP);
}

// Forwards connections to `target`; the first PATCH is cut after `cutAfter` bytes of the request.
function cuttingProxy(target, cutAfter) {
  const stats = { cuts: 0, connections: 0 };
  const proxy = net.createServer((client) => {
    stats.connections++;
    const upstream = net.connect(target, "127.0.0.1");
    let seen = 0;
    let patchAt = -1;  // where the first PATCH on this connection began
    client.on("data", (chunk) => {
      const at = patchAt < 0 ? chunk.indexOf("PATCH /v1/upload/", 0, "latin1") : -1;
      if (at >= 0) patchAt = seen + at;
      seen += chunk.length;
      if (patchAt >= 0 && stats.cuts === 0 && seen - patchAt > cutAfter) {
        const keep = chunk.length - (seen - patchAt - cutAfter);
        upstream.end(chunk.subarray(0, Math.max(keep, 0)));
        stats.cuts++;
        client.destroy();
        return;
      }
      upstream.write(chunk);
    });
    upstream.on("data", (d) => client.write(d));
    client.on("end", () => upstream.end());
    upstream.on("end", () => client.end());
    client.on("error", () => upstream.destroy());
    upstream.on("error", () => client.destroy());
  });
  return new Promise((resolve) => proxy.listen(0, "127.0.0.1", () => resolve({ proxy, stats, port: proxy.address().port })));
}

const srv = await startServer(binary, "tarnwick-tus-", ["-admin", "root", "-adminPass", "first password"]);
const { port } = srv;

let failed = false;
let proxy;
try {
  await srv.listening();
  const cut = await cuttingProxy(port, 150 * 1024);
  proxy = cut.proxy;
  const content = crypto.randomBytes(1024 * 1024 + 12345);
  const auth = "Basic " + Buffer.from("root:first password").toString("base64");
  let progressed = 0;
  const location = await new Promise((resolve, reject) => {
    const upload = new tus.Upload(content, {
      endpoint: `http://127.0.0.1:${cut.port}/v1/upload/`,
      chunkSize: 256 * 1024,
      retryDelays: [0, 50, 200, 500],
      headers: { Authorization: auth },
      metadata: { filename: "tus.bin", folder: "/v1/file/" },
      removeFingerprintOnSuccess: true,
      onProgress: (sent) => { progressed = Math.max(progressed, sent); },
      onError: reject,
      onSuccess: () => resolve(upload.url),
    });
    upload.start();
  });
  check(cut.stats.cuts === 1, "the proxy cut one PATCH in the middle");
  check(cut.stats.connections > 1, `the client came back on a new connection (${cut.stats.connections} in all)`);
  check(/\/v1\/upload\/[0-9a-f]{32}$/.test(location), "the upload's URL is under /v1/upload/: " + location);
  check(progressed === content.length, "progress reached the whole size");
  const got = await fetch(`http://127.0.0.1:${port}/v1/file/tus.bin`, { headers: { Authorization: auth } });
  check(got.status === 200, "the finished file is served");
  const body = Buffer.from(await got.arrayBuffer());
  const md5 = (b) => crypto.createHash("md5").update(b).digest("hex");
  check(md5(body) === md5(content), "the file's MD5 is the upload's");
  const head = await fetch(`http://127.0.0.1:${port}${new URL(location).pathname}`,
                           { method: "HEAD", headers: { Authorization: auth, "Tus-Resumable": "1.0.0" } });
  check(head.status === 404, "the finished upload is gone");
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
  console.error("server stderr:\n" + srv.stderr());
} finally {
  if (proxy) proxy.close();
  await srv.stop();
}
process.exit(failed ? 1 : 0);
