// The files view: one folder with breadcrumbs, sort, filter, upload, new folder, rename/move,
// delete, download and preview. Only the rows in sight are in the document, so large folders scroll.
import { api, upload, ApiError } from "./api.js";
import { resumable, resumableUpload } from "./upload.js";
import { h, clear, formatSize, formatDate, formDialog, errorLine, showError, say } from "./ui.js";

const ROW = 44;  // px; the same height as .row in home.css
const TEXT = /\.(txt|log|csv|json|js|mjs|css|xml|yml|yaml|ini|conf|sh|c|h|cpp|py|go|ts)$/i;
const IMAGE = /\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i;
const PAGE = /\.(md|markdown|html?)$/i;

const state = { path: "", entries: [], sort: "name", desc: false, filter: "", selected: new Set() };
// Made on first use (the browser's first collator takes about 10 ms) unless the page made it while
// its modules loaded: while the first listing is on its way, not before it is asked for.
let collator = null;
const byName = () => (collator ??= window.twEarly?.collator || new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }));
let prefetched = null;  // the first folder's listing, asked for before the caller was known: { folder, reply }

function fileUrl(path) {
  return "/v1/file/" + path.split("/").map(encodeURIComponent).join("/");
}

function sorted() {
  const f = state.filter.toLowerCase();
  const list = state.entries.filter((e) => !f || e.name.toLowerCase().includes(f));
  const key = state.sort;
  const compare = byName().compare;
  list.sort((a, b) => {
    if (!!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;  // folders first, whatever the order
    let c;
    if (key === "size") c = (a.size || 0) - (b.size || 0);
    else if (key === "modified") c = String(a.modified || "").localeCompare(String(b.modified || ""));
    else c = compare(a.name, b.name);
    return state.desc ? -c : c;
  });
  return list;
}

function folderOf(path) {
  const folder = path.replace(/^\/+/, "");
  return folder && !folder.endsWith("/") ? folder + "/" : folder;
}

function listingUrl(folder) {
  return "/v1/properties/" + fileUrl(folder).slice("/v1/".length);
}

// Asks for a folder's listing at once, while the page still learns who is signed in; the files view
// takes the reply when it shows that folder (and asks again itself when this one failed). `early`:
// the reply of a request for the top folder already made.
export function prefetchListing(path, early) {
  const folder = folderOf(path);
  const request = early && folder === "" ? early : fetch(listingUrl(folder), { credentials: "same-origin", cache: "no-store" });
  const reply = request
    .then((r) => (r && r.ok ? r.json() : null))
    .then((body) => (body && body.status === "success" ? body : null))
    .catch(() => null);
  prefetched = { folder, reply };
  setTimeout(byName, 0);
}

// A listing asked for before a sign-in was seen by the caller it was asked as, not by the user.
export function forgetPrefetch() {
  prefetched = null;
}

export async function showFiles(view, path, user) {
  state.user = user || "";
  const folder = folderOf(path);
  // A filter belongs to the folder it was typed in: another folder opens unfiltered.
  if (folder !== state.path) state.filter = "";
  state.path = folder;
  state.selected = new Set();
  const error = errorLine();
  error.hidden = true;
  const crumbs = h("nav", { class: "crumbs", "aria-label": "Folder path" });
  const parts = state.path.split("/").filter(Boolean);
  crumbs.append(h("a", { href: "#files/" }, "Files"));
  parts.forEach((part, i) => {
    crumbs.append(h("span", { "aria-hidden": "true" }, " / "));
    const target = "#files/" + parts.slice(0, i + 1).map(encodeURIComponent).join("/") + "/";
    crumbs.append(i === parts.length - 1 ? h("span", { "aria-current": "page" }, part) : h("a", { href: target }, part));
  });

  const picker = h("input", { type: "file", multiple: true, hidden: true, id: "upload-input" });
  const uploads = h("ul", { class: "uploads", "aria-label": "Uploads" });
  const filter = h("input", { type: "search", placeholder: "Filter by name", "aria-label": "Filter by name", value: state.filter });
  const sortSelect = h("select", { "aria-label": "Sort by" },
    h("option", { value: "name" }, "Name"), h("option", { value: "size" }, "Size"), h("option", { value: "modified" }, "Date"));
  sortSelect.value = state.sort;
  const order = h("button", { type: "button", "aria-label": "Reverse order", title: "Reverse order" }, state.desc ? "↓" : "↑");
  const toolbar = h("div", { class: "toolbar" },
    h("button", { type: "button", class: "primary", onclick: () => picker.click() }, "Upload"),
    h("button", { type: "button", onclick: () => newFolder(error, view) }, "New folder"),
    filter, h("label", { class: "inline" }, "Sort ", sortSelect), order, picker);
  const moveMany = h("button", { type: "button", onclick: () => moveSelected() }, "Move selected");
  const deleteMany = h("button", { type: "button", class: "danger", onclick: () => deleteSelected() }, "Delete selected");
  const selection = h("div", { class: "toolbar selection", hidden: true, role: "group", "aria-label": "Selected entries" },
    h("span", { class: "note" }), moveMany, deleteMany,
    h("button", { type: "button", onclick: () => { state.selected.clear(); state.onSelect(); render(); } }, "Clear selection"));
  state.onSelect = () => {
    selection.hidden = state.selected.size === 0;
    selection.querySelector(".note").textContent = `${state.selected.size} selected`;
  };

  const spacer = h("div", { class: "spacer" });
  const rows = h("div", { class: "rows", role: "rowgroup" });
  const list = h("div", { class: "list", role: "table", "aria-label": "Folder contents" },
    h("div", { class: "row head", role: "row" },
      h("span", { role: "columnheader" }, "Name"), h("span", { role: "columnheader", class: "num" }, "Size"),
      h("span", { role: "columnheader", class: "date" }, "Modified"), h("span", { role: "columnheader" }, h("span", { class: "sr" }, "Actions"))),
    h("div", { class: "scroller", tabindex: "0", "aria-label": "Scroll the folder contents" }, spacer, rows));
  const empty = h("p", { class: "empty", hidden: true }, "This folder is empty.");
  const preview = h("section", { class: "preview", hidden: true, "aria-label": "Preview" });
  const drop = h("section", { class: "files", "aria-label": "Files" }, crumbs, toolbar, selection, error, uploads, list, empty, preview);
  clear(view, drop);

  const scroller = list.querySelector(".scroller");
  let shown = [];
  let made = new Map();  // entry -> its row, so a row that stays in sight keeps its node and focus
  let fresh = true;  // not laid out yet: at the top, and no taller than the window
  const render = () => {
    // Reading the scroller's position would lay the page out once more before its first frame.
    const top = fresh ? 0 : scroller.scrollTop;
    const height = fresh ? window.innerHeight : scroller.clientHeight;
    fresh = false;
    const first = Math.max(0, Math.floor(top / ROW) - 5);
    const count = Math.ceil(height / ROW) + 10;
    const visible = shown.slice(first, first + count);
    const focused = rows.contains(document.activeElement) ? document.activeElement : null;
    const next = new Map();
    for (const e of visible) next.set(e, made.get(e) || rowFor(e, error, view, preview));
    made = next;
    rows.style.transform = `translateY(${first * ROW}px)`;
    clear(rows, [...next.values()]);
    if (focused && rows.contains(focused)) focused.focus({ preventScroll: true });
  };
  const refresh = () => {
    made = new Map();
    shown = sorted();
    spacer.style.height = shown.length * ROW + "px";
    empty.hidden = shown.length !== 0;
    render();
  };
  scroller.addEventListener("scroll", () => requestAnimationFrame(render), { passive: true });
  filter.addEventListener("input", () => { state.filter = filter.value; scroller.scrollTop = 0; refresh(); });
  sortSelect.addEventListener("change", () => { state.sort = sortSelect.value; refresh(); });
  order.addEventListener("click", () => { state.desc = !state.desc; order.textContent = state.desc ? "↓" : "↑"; refresh(); });

  const send = (files) => {
    for (const file of files) startUpload(file, uploads, () => load());
  };
  picker.addEventListener("change", () => { send([...picker.files]); picker.value = ""; });
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("dropping"); });
  drop.addEventListener("dragleave", (e) => { if (e.target === drop) drop.classList.remove("dropping"); });
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("dropping");
    send([...e.dataTransfer.files]);
  });

  const mine = {};  // this view's mark: a listing that arrives after another view replaced it is dropped
  state.view = mine;
  async function load() {
    try {
      const early = prefetched && prefetched.folder === state.path ? await prefetched.reply : null;
      prefetched = null;
      const reply = early || await api("GET", listingUrl(state.path));
      if (state.view !== mine) return;
      state.entries = Array.isArray(reply.data) ? reply.data : [];
      const names = new Set(state.entries.map((e) => e.name));
      for (const n of [...state.selected]) if (!names.has(n)) state.selected.delete(n);
      state.onSelect();
      error.hidden = true;
    } catch (err) {
      if (state.view !== mine) return;
      state.entries = [];
      showError(error, err);
    }
    refresh();
    list.dataset.loaded = "true";
  }
  state.reload = load;
  await load();
}

function rowFor(entry, error, view, preview) {
  const path = state.path + entry.name;
  // Built here rather than taken from the reply, so a link can only ever be a path of this server.
  const url = fileUrl(path) + (entry.isDir ? "/" : "");
  const name = entry.isDir
    ? h("a", { href: "#files/" + path.split("/").map(encodeURIComponent).join("/") + "/", class: "name dir" }, entry.name + "/")
    : h("button", { type: "button", class: "link name", onclick: () => showPreview(preview, entry, url) }, entry.name);
  const actions = h("span", { class: "actions" },
    entry.isDir ? null : h("a", { href: url, download: entry.name, class: "button", "aria-label": "Download " + entry.name }, "Download"),
    h("button", { type: "button", "aria-label": "Rename or move " + entry.name, onclick: () => move(entry, url, error) }, "Rename"),
    h("button", { type: "button", "aria-label": "Share " + entry.name, onclick: () => share(entry, url) }, "Share"),
    h("button", { type: "button", class: "danger", "aria-label": "Delete " + entry.name, onclick: () => remove(entry, url) }, "Delete"));
  const pick = h("input", { type: "checkbox", checked: state.selected.has(entry.name), "aria-label": "Select " + entry.name });
  pick.addEventListener("change", () => {
    if (pick.checked) state.selected.add(entry.name);
    else state.selected.delete(entry.name);
    state.onSelect();
  });
  return h("div", { class: "row", role: "row" },
    h("span", { role: "cell", class: "pick" }, pick, name),
    h("span", { role: "cell", class: "num" }, entry.isDir ? "" : formatSize(entry.size)),
    h("span", { role: "cell", class: "date" }, formatDate(entry.modified)),
    h("span", { role: "cell" }, actions));
}

async function newFolder() {
  await formDialog({
    title: "New folder",
    fields: [{ name: "name", label: "Folder name", required: true }],
    confirm: "Create",
    run: async ({ name }) => {
      if (name.includes("/")) throw new Error("A folder name has no \"/\".");
      await api("POST", fileUrl(state.path + name) + "/");
      say(`Folder ${name} created.`);
      await state.reload();
    },
  });
}

async function move(entry, url) {
  const from = state.path + entry.name;
  await formDialog({
    title: "Rename or move",
    text: "Give the new name, or a path from the top folder to move it.",
    fields: [{ name: "to", label: "New path", value: "/" + from, required: true }],
    confirm: "Move",
    run: async ({ to }) => {
      const target = to.startsWith("/") ? to.slice(1) : state.path + to;
      await api("PUT", url, { json: { move: fileUrl(target) + (entry.isDir ? "/" : "") } });
      say(`Moved to /${target}.`);
      await state.reload();
    },
  });
}

const RIGHTS = [["", "nothing"], ["r", "read"], ["w", "write"], ["rw", "read and write"]];

// Sharing: the public and friend rights (the properties API) and, for a file, a token link with an
// expiry (the token API) that anyone holding it can download the file with.
async function share(entry, url) {
  const now = entry.permissions || {};
  const fields = [
    { name: "public", label: "Anyone, signed in or not, may", type: "select", options: RIGHTS, value: now.public || "" },
    { name: "friend", label: "Other signed-in users may", type: "select", options: RIGHTS, value: now.friend || "" },
  ];
  if (!entry.isDir) fields.push({ name: "expires", label: "Make a download link that works until (optional)", type: "date" });
  let link = "";
  await formDialog({
    title: `Share ${entry.name}`, fields, confirm: "Save",
    run: async (values) => {
      if (values.public !== (now.public || "") || values.friend !== (now.friend || "")) {
        await api("PUT", "/v1/properties/" + url.slice("/v1/".length), { json: { permissions: { public: values.public, friend: values.friend } } });
        entry.permissions = { ...now, public: values.public, friend: values.friend };
      }
      if (values.expires) {
        const expires = new Date(values.expires + "T23:59:59").toISOString().replace(/\.\d+Z$/, "Z");
        const token = (await api("POST", "/v1/auth/token/", { json: { name: "Link to " + url, resource: url, permission: "r", expires } })).data;
        link = `${location.origin}/v1/auth/token/?user=${encodeURIComponent(state.user)}&token=${encodeURIComponent(token.token)}`;
      }
    },
  });
  if (link) showLink(link);
}

function showLink(link) {
  const value = h("input", { type: "text", readonly: true, value: link, id: "share-link", "aria-label": "Download link" });
  const copy = h("button", { type: "button", class: "primary", onclick: async () => {
    try { await navigator.clipboard.writeText(link); copy.textContent = "Copied"; } catch { value.select(); copy.textContent = "Press Ctrl+C"; }
  } }, "Copy");
  const dialog = h("dialog", { "aria-label": "Download link" },
    h("h2", {}, "Download link"), h("p", {}, "Anyone with this link can download the file until it expires."), value,
    h("div", { class: "actions" }, copy, h("button", { type: "button", onclick: () => dialog.close() }, "Close")));
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
}

// Each selected entry in turn; the first refusal stops and is shown with the entry's name, and what
// was done before it stays done.
async function eachSelected(work) {
  const byName = new Map(state.entries.map((e) => [e.name, e]));
  for (const name of [...state.selected]) {
    const entry = byName.get(name);
    if (!entry) continue;
    try {
      await work(entry, fileUrl(state.path + name) + (entry.isDir ? "/" : ""));
    } catch (err) {
      await state.reload();
      throw new Error(`${name}: ${err.message}`);
    }
    state.selected.delete(name);
  }
  await state.reload();
}

async function moveSelected() {
  await formDialog({
    title: `Move ${state.selected.size} entries`,
    fields: [{ name: "to", label: "Into the folder (path from the top folder)", value: "/" + state.path, required: true }],
    confirm: "Move",
    run: async ({ to }) => {
      let folder = to.replace(/^\/+/, "");
      if (folder && !folder.endsWith("/")) folder += "/";
      await eachSelected((entry, url) => api("PUT", url, { json: { move: fileUrl(folder + entry.name) + (entry.isDir ? "/" : "") } }));
      say(`Moved to /${folder}.`);
    },
  });
}

async function deleteSelected() {
  await formDialog({
    title: `Delete ${state.selected.size} entries?`,
    text: "Selected folders are deleted with everything in them.",
    confirm: "Delete", danger: true,
    run: async () => {
      await eachSelected((entry, url) => api("DELETE", url));
      say("Deleted.");
    },
  });
}

async function remove(entry, url) {
  await formDialog({
    title: `Delete ${entry.name}?`,
    text: entry.isDir ? "The folder and everything in it will be deleted." : "The file will be deleted.",
    confirm: "Delete",
    danger: true,
    run: async () => {
      await api("DELETE", url);
      say(`${entry.name} deleted.`);
      await state.reload();
    },
  });
}

// Every running upload's bytes, for the overall line above the per-file bars.
const running = new Map();

function showOverall(list) {
  let sent = 0, total = 0;
  for (const p of running.values()) { sent += p.sent; total += p.total; }
  let line = list.querySelector(".overall");
  if (running.size === 0) { if (line) line.remove(); return; }
  if (!line) list.prepend(line = h("li", { class: "overall" }));
  line.textContent = `${running.size} uploading, ${total ? Math.round((sent / total) * 100) : 0}% of ${formatSize(total)}`;
}

function startUpload(file, list, done) {
  const progress = { sent: 0, total: file.size };
  running.set(progress, progress);
  showOverall(list);
  const finish = () => { running.delete(progress); showOverall(list); };
  const bar = h("progress", { max: 100, value: 0, "aria-label": "Upload of " + file.name });
  const note = h("span", { class: "note" }, "0%");
  // Large files go in resumable chunks, so a dropped network does not start them again.
  const send = file.size >= resumable.from ? resumableUpload : upload;
  const job = send(fileUrl(state.path), file, (sent, total, waiting) => {
    const pct = total ? Math.round((sent / total) * 100) : 0;
    bar.value = pct;
    note.textContent = pct + "%" + (waiting ? ", " + waiting : "");
    progress.sent = sent;
    progress.total = total;
    showOverall(list);
  });
  const cancel = h("button", { type: "button", onclick: () => job.cancel(), "aria-label": "Cancel upload of " + file.name }, "Cancel");
  const item = h("li", {}, h("span", { class: "name" }, file.name), bar, note, cancel);
  list.append(item);
  job.promise.then(() => {
    finish();
    item.remove();
    say(`${file.name} uploaded.`);
    done();
  }, (err) => {
    finish();
    cancel.remove();
    note.className = "error";
    note.setAttribute("role", "alert");
    note.textContent = err instanceof ApiError ? err.message : String(err);
    item.append(h("button", { type: "button", onclick: () => item.remove() }, "Dismiss"));
  });
}

async function showPreview(preview, entry, url) {
  const close = h("button", { type: "button", onclick: () => { preview.hidden = true; clear(preview); } }, "Close");
  const head = h("div", { class: "preview-head" }, h("h2", {}, entry.name),
    h("a", { href: url, download: entry.name, class: "button" }, "Download"), close);
  let body;
  if (IMAGE.test(entry.name)) {
    body = h("img", { src: url, alt: entry.name });
  } else if (PAGE.test(entry.name)) {
    // The server renders Markdown; the page is shown without scripts or same-origin rights.
    body = h("iframe", { src: url, sandbox: "", title: "Preview of " + entry.name });
  } else if (TEXT.test(entry.name) || !entry.name.includes(".")) {
    body = h("pre", { class: "text" }, "Loading…");
    fetch(url, { credentials: "same-origin" }).then(async (r) => {
      if (!r.ok) throw new Error(`Could not read the file (status ${r.status}).`);
      const text = await r.text();
      body.textContent = text.length > 200000 ? text.slice(0, 200000) + "\n…" : text;
    }).catch((err) => { body.textContent = err.message; body.className = "error"; });
  } else {
    body = h("p", {}, "No preview for this kind of file.");
  }
  clear(preview, head, body);
  preview.hidden = false;
  close.focus();
}
