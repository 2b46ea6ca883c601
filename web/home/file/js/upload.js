// Resumable uploads over the tus protocol 1.0.0 (/v1/upload/): a large file goes in chunks, each
// PATCH from the offset the server holds, so a dropped network costs at most one chunk. When a
// chunk fails the client waits for the network (the browser's "online" event, else a growing
// delay), asks the server for its offset (HEAD) and goes on from there. The upload's URL is kept in
// localStorage, so the same file picked again after a reload resumes too.
import { ApiError, csrfHeader } from "./api.js";

// Files of at least `from` bytes go through here; `chunk` bytes a PATCH. Changeable (tests).
export const resumable = { from: 8 << 20, chunk: 8 << 20, delays: [500, 1000, 2000, 4000, 8000, 15000, 30000] };

const TUS = { "Tus-Resumable": "1.0.0" };

function b64(text) {
  let binary = "";
  new TextEncoder().encode(text).forEach((b) => { binary += String.fromCharCode(b); });
  return btoa(binary);
}

function storageKey(folder, file) {
  return `tarnwick-upload:${folder}:${file.name}:${file.size}:${file.lastModified}`;
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => { clearTimeout(t); resolve(); }, { once: true });
  });
}

// Resolves once the browser says it is online again (at once when it is).
function online(signal) {
  if (navigator.onLine) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => { window.removeEventListener("online", done); resolve(); };
    window.addEventListener("online", done);
    signal.addEventListener("abort", done, { once: true });
  });
}

async function failure(reply, fallback) {
  const text = await reply.text().catch(() => "");
  try {
    const body = JSON.parse(text);
    const first = body.failures && body.failures[0] && body.failures[0].message;
    return first || body.message || fallback;
  } catch {
    return text.trim() || fallback;
  }
}

// One PATCH of `blob` at `offset`; gives the server's new offset. Network failures and replies
// worth retrying (409: the offset moved, 423: a piece still being written, 5xx) are "retry".
function patch(url, blob, offset, onProgress, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("PATCH", url);
    for (const [k, v] of Object.entries({ ...TUS, ...csrfHeader() })) xhr.setRequestHeader(k, v);
    xhr.setRequestHeader("Upload-Offset", String(offset));
    xhr.setRequestHeader("Content-Type", "application/offset+octet-stream");
    xhr.upload.onprogress = (e) => onProgress(offset + e.loaded);
    xhr.onload = () => {
      if (xhr.status === 204) return resolve(Number(xhr.getResponseHeader("Upload-Offset")));
      if (xhr.status === 409 || xhr.status === 423 || xhr.status >= 500) return resolve("retry");
      let message = xhr.responseText.trim();
      try {
        const body = JSON.parse(message);
        message = (body.failures && body.failures[0] && body.failures[0].message) || body.message || message;
      } catch {}
      reject(new ApiError(message || `Upload failed (status ${xhr.status}).`, xhr.status, null));
    };
    xhr.onerror = () => resolve("retry");
    xhr.onabort = () => reject(new ApiError("Cancelled.", 0, null));
    signal.addEventListener("abort", () => xhr.abort(), { once: true });
    xhr.send(blob);
  });
}

// Uploads `file` into the folder `folderUrl` (e.g. /v1/file/photos/) as /v1/file/'s POST would,
// calling onProgress(sent, total, waiting), `waiting` a note while the upload waits to go on. Gives
// { promise, cancel }; cancel ends the upload on the server.
export function resumableUpload(folderUrl, file, onProgress) {
  const controller = new AbortController();
  const signal = controller.signal;
  const folder = decodeURIComponent(folderUrl);
  const key = storageKey(folder, file);
  let url = localStorage.getItem(key) || "";

  const create = async () => {
    const metadata = `filename ${b64(file.name)},folder ${b64(folder)}`;
    const headers = { ...TUS, ...csrfHeader(), "Upload-Length": String(file.size), "Upload-Metadata": metadata };
    if (file.lastModified) headers["Tw-Modified"] = new Date(file.lastModified).toISOString().replace(/\.\d+Z$/, "Z");
    const reply = await fetch("/v1/upload/", { method: "POST", headers, credentials: "same-origin", signal });
    if (reply.status !== 201) throw new ApiError(await failure(reply, `Upload refused (status ${reply.status}).`), reply.status, null);
    url = reply.headers.get("Location");
    localStorage.setItem(key, url);
    return Number(reply.headers.get("Upload-Offset") || 0);
  };
  // The server's offset for the kept upload; null when it has none (finished, expired, removed).
  const offsetNow = async () => {
    const reply = await fetch(url, { method: "HEAD", headers: { ...TUS, ...csrfHeader() }, credentials: "same-origin", cache: "no-store", signal });
    if (reply.status === 200) return Number(reply.headers.get("Upload-Offset"));
    if (reply.status === 404 || reply.status === 410) return null;
    throw new Error("retry");
  };

  const run = async () => {
    let offset = null;
    if (url) offset = await offsetNow().catch(() => null);
    if (offset === null) offset = await create();
    onProgress(offset, file.size);
    let failures = 0;
    while (offset < file.size) {
      if (signal.aborted) throw new ApiError("Cancelled.", 0, null);
      const end = Math.min(offset + resumable.chunk, file.size);
      const next = await patch(url, file.slice(offset, end), offset, (sent) => onProgress(sent, file.size), signal);
      if (next !== "retry") {
        offset = next;
        failures = 0;
        onProgress(offset, file.size);
        continue;
      }
      // Wait for the network, then ask where the server is.
      onProgress(offset, file.size, "waiting for the network");
      await online(signal);
      await sleep(resumable.delays[Math.min(failures, resumable.delays.length - 1)], signal);
      failures++;
      try {
        const held = await offsetNow();
        if (held === null) throw new ApiError("The upload is no longer on the server; pick the file again.", 404, null);
        offset = held;
        onProgress(offset, file.size);
      } catch (e) {
        if (e instanceof ApiError) throw e;  // otherwise the network is still away: try again
      }
    }
    localStorage.removeItem(key);
  };

  const promise = run().catch(async (err) => {
    if (signal.aborted) {
      localStorage.removeItem(key);
      if (url) fetch(url, { method: "DELETE", headers: { ...TUS, ...csrfHeader() }, credentials: "same-origin" }).catch(() => {});
      throw new ApiError("Cancelled.", 0, null);
    }
    if (err instanceof ApiError && err.status !== 0) localStorage.removeItem(key);
    throw err instanceof ApiError ? err : new ApiError(String(err.message || err), 0, null);
  });
  return { promise, cancel: () => controller.abort() };
}
