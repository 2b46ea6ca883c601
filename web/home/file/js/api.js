// The server's /v1/ API: JSend replies, the CSRF header on every write, and a sign-in dialog when
// the session has ended, after which the request is tried again (so nothing the user typed is lost).

let csrfToken = "";
let signingIn = null;  // one dialog for every request that meets an ended session

export class ApiError extends Error {
  constructor(message, status, reply) {
    super(message);
    this.status = status;
    this.reply = reply;
  }
}

// "Basic " and base64 of the UTF-8 bytes of "name:password".
export function basic(name, password) {
  let binary = "";
  new TextEncoder().encode(name + ":" + password).forEach((b) => { binary += String.fromCharCode(b); });
  return "Basic " + btoa(binary);
}

// GET input travels as the URL-escaped JSON text of the query string.
export function withInput(url, input) {
  return input === undefined ? url : url + "?" + encodeURIComponent(JSON.stringify(input));
}

// The caller as the server sees it; keeps the CSRF token a session GET carries. `early`: the reply
// of a request for it already made.
export async function whoAmI(early) {
  const reply = await (early || fetch("/v1/auth/", { credentials: "same-origin", cache: "no-store" }));
  const token = reply.headers.get("X-CSRFToken");
  if (token) csrfToken = token;
  const body = await reply.json().catch(() => ({}));
  return body.data || { type: "none" };
}

export function csrfHeader() {
  return csrfToken ? { "X-CSRFToken": csrfToken } : {};
}

async function readReply(reply) {
  const token = reply.headers.get("X-CSRFToken");
  if (token) csrfToken = token;
  const type = reply.headers.get("Content-Type") || "";
  if (!type.includes("application/json")) return { status: reply.ok ? "success" : "error" };
  return reply.json().catch(() => ({ status: "error", message: "The server's reply could not be read." }));
}

// Opens the sign-in dialog (once for all waiting requests); resolves when a session is open again.
export function signInAgain(reason) {
  if (signingIn) return signingIn;
  const dialog = document.getElementById("signin");
  const form = document.getElementById("signin-form");
  const error = document.getElementById("signin-error");
  document.getElementById("signin-why").textContent = reason ||
    "Your session has ended. Sign in again to carry on where you were.";
  error.textContent = "";
  signingIn = new Promise((resolve) => {
    const submit = async (event) => {
      event.preventDefault();
      error.textContent = "";
      try {
        const reply = await fetch("/v1/auth/session/", {
          method: "POST",
          credentials: "same-origin",
          headers: { Authorization: basic(form.username.value, form.password.value) },
        });
        if (reply.status !== 201) {
          const body = await readReply(reply);
          error.textContent = body.message || `Sign-in refused (status ${reply.status}).`;
          return;
        }
        await whoAmI();
        form.password.value = "";
        form.removeEventListener("submit", submit);
        dialog.close();
        signingIn = null;
        resolve();
      } catch {
        error.textContent = "The server could not be reached.";
      }
    };
    form.addEventListener("submit", submit);
    dialog.addEventListener("cancel", (e) => e.preventDefault());  // no way around signing in
    dialog.showModal();
  });
  return signingIn;
}

// One API request. `json` is sent as the body; `form` (FormData) as multipart; `headers` are added
// (an Authorization header for the calls that need the password again). Gives the JSend reply of a
// success; a "fail" or "error" is thrown as an ApiError carrying the server's message.
export async function api(method, url, { json, form, headers: extra, retried = false } = {}) {
  const headers = method === "GET" ? { ...extra } : { ...csrfHeader(), ...extra };
  let body;
  if (json !== undefined) {
    headers["Content-Type"] = "application/json";
    body = typeof json === "string" ? json : JSON.stringify(json);
  } else if (form) {
    body = form;
  }
  let reply;
  try {
    reply = await fetch(url, { method, headers, body, credentials: "same-origin", cache: "no-store" });
  } catch {
    throw new ApiError("The server could not be reached.", 0, null);
  }
  const parsed = await readReply(reply);
  if (reply.ok && parsed.status === "success") return parsed;
  // An ended session shows in many forms (a 404 for the public, a refused CSRF token, a message
  // about the caller's kind), so any failure asks who the caller is now before it is reported.
  if (!retried) {
    const me = await whoAmI().catch(() => ({ type: "none" }));
    if (me.type !== "session") {
      await signInAgain();
      return api(method, url, { json, form, headers: extra, retried: true });
    }
    if (parsed.message === "Invalid CSRFToken") return api(method, url, { json, form, headers: extra, retried: true });
  }
  const message = parsed.message || (reply.status === 404 ? "Not found." : `The request failed (status ${reply.status}).`);
  throw new ApiError(message, reply.status, parsed);
}

// A multipart upload with progress; gives { promise, cancel }. onProgress(sent, total).
export function upload(url, file, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open("POST", url);
    for (const [k, v] of Object.entries(csrfHeader())) xhr.setRequestHeader(k, v);
    if (file.lastModified) xhr.setRequestHeader("Tw-Modified", new Date(file.lastModified).toISOString().replace(/\.\d+Z$/, "Z"));
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      let body = {};
      try { body = JSON.parse(xhr.responseText); } catch {}
      if (xhr.status >= 200 && xhr.status < 300 && body.status === "success") {
        onProgress(file.size, file.size);  // a small body may end before the browser reports its last part
        return resolve(body);
      }
      const failure = (body.failures && body.failures[0] && body.failures[0].message) || body.message;
      reject(new ApiError(failure || `Upload failed (status ${xhr.status}).`, xhr.status, body));
    };
    xhr.onerror = () => reject(new ApiError("The server could not be reached.", 0, null));
    xhr.onabort = () => reject(new ApiError("Cancelled.", 0, null));
    const form = new FormData();
    form.append("file", file, file.name);
    xhr.send(form);
  });
  return { promise, cancel: () => xhr.abort() };
}

// The installed applications as [id, label] options, with `current` kept when it is not installed
// (or is none).
export async function homeAppOptions(current) {
  const apps = (await api("GET", "/v1/application/")).data || {};
  const options = Object.entries(apps).sort(([a], [b]) => a.localeCompare(b)).map(([id, a]) => [id, a.name ? `${a.name} (${id})` : id]);
  if (current && !apps[current]) options.unshift([current, `${current} (not installed)`]);
  if (!current) options.unshift(["", "none chosen"]);  // kept as it is unless another is picked
  return options;
}
