// Administration: users (create, name, home application, administrator flag, delete), the settings
// editor (one input per value type, with reset), the event log (type, time range, paging, following
// new entries) and backups (take, list, download, restore).
import { api, withInput, basic, homeAppOptions } from "./api.js";
import { h, clear, formatDate, formDialog, errorLine, showError, say } from "./ui.js";

export async function showAdmin(view, me) {
  const users = h("section", { class: "card", "aria-labelledby": "users-title" });
  const settings = h("section", { class: "card", "aria-labelledby": "settings-title" });
  const log = h("section", { class: "card", "aria-labelledby": "log-title" });
  const backups = h("section", { class: "card", "aria-labelledby": "backups-title" });
  clear(view, h("h1", {}, "Administration"), users, log, backups, settings);
  await Promise.all([loadUsers(users, me), loadSettings(settings), loadLog(log, { ...NO_QUERY }), loadBackups(backups, me)]);
}

function editUser(name, u, reload) {
  return homeAppOptions(u.homeApp).then((options) => formDialog({
    title: `Change ${name}`,
    fields: [{ name: "name", label: "Name", value: u.name || "" },
             { name: "homeApp", label: "Home application", type: "select", options, value: u.homeApp || "" }],
    confirm: "Save",
    run: async (values) => {
      const input = { user: name };
      if (values.name !== (u.name || "")) input.name = values.name;
      if (values.homeApp !== (u.homeApp || "")) input.homeApp = values.homeApp;
      if (Object.keys(input).length > 1) await api("PUT", "/v1/auth/user/", { json: input });
      say(`${name} saved.`);
      await reload();
    },
  }));
}

async function loadUsers(box, me) {
  const error = errorLine();
  const form = h("form", { class: "inline-form", id: "user-form" },
    h("label", {}, "User name", h("input", { name: "user", required: true, autocomplete: "off" })),
    h("label", {}, "Password", h("input", { name: "password", type: "password", required: true, autocomplete: "new-password" })),
    h("label", { class: "check" }, h("input", { name: "admin", type: "checkbox" }), "Administrator"),
    h("button", { type: "submit", class: "primary" }, "Create user"));
  const body = h("tbody");
  clear(box, h("h2", { id: "users-title" }, "Users"), form, error,
    h("div", { class: "table-wrap" }, h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "User"), h("th", {}, "Name"),
      h("th", { class: "agent" }, "Home application"), h("th", {}, "Administrator"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body)));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await api("POST", "/v1/auth/user/", { json: { user: form.user.value, password: form.password.value, admin: form.admin.checked } });
      say(`User ${form.user.value} created.`);
      await loadUsers(box, me);
    } catch (err) { showError(error, err); }
  });
  try {
    const reply = await api("GET", "/v1/auth/user/");
    for (const [name, u] of Object.entries(reply.data || {}).sort(([a], [b]) => a.localeCompare(b))) {
      const admin = h("input", { type: "checkbox", checked: !!u.admin, "aria-label": "Administrator: " + name });
      admin.addEventListener("change", async () => {
        try {
          await api("PUT", "/v1/auth/user/", { json: { user: name, admin: admin.checked } });
          say(`${name} is ${admin.checked ? "now" : "no longer"} an administrator.`);
        } catch (err) { admin.checked = !admin.checked; showError(error, err); }
      });
      const del = h("button", { type: "button", class: "danger", "aria-label": "Delete user " + name, onclick: () =>
        formDialog({ title: `Delete user ${name}?`, text: "The user can no longer sign in.", confirm: "Delete", danger: true,
          run: async () => { await api("DELETE", "/v1/auth/user/", { json: { user: name } }); say(`User ${name} deleted.`); await loadUsers(box, me); } }) },
      "Delete");
      const edit = h("button", { type: "button", "aria-label": "Change user " + name, onclick: () =>
        editUser(name, u, () => loadUsers(box, me)).catch((err) => showError(error, err)) }, "Change");
      body.append(h("tr", { "data-user": name }, h("td", {}, name), h("td", {}, u.name || ""), h("td", { class: "agent" }, u.homeApp || ""),
        h("td", {}, admin), h("td", { class: "actions" }, edit, name === me.user ? null : del)));
    }
  } catch (err) { showError(error, err); }
}

function editorFor(value) {
  if (typeof value === "boolean") return h("input", { type: "checkbox", checked: value });
  if (typeof value === "number") {
    const input = h("input", { type: "number", step: "any" });
    input.value = String(value);
    return input;
  }
  const input = h("input", { type: "text" });
  input.value = value ?? "";
  return input;
}

function valueOf(input, old) {
  if (typeof old === "boolean") return input.checked;
  if (typeof old === "number") {
    const n = Number(input.value);
    if (input.value.trim() === "" || !Number.isFinite(n)) throw new Error("A number is needed.");
    return n;
  }
  return input.value;
}

async function loadSettings(box) {
  const error = errorLine();
  const filter = h("input", { type: "search", placeholder: "Filter settings", "aria-label": "Filter settings" });
  const list = h("div", { class: "settings" });
  clear(box, h("h2", { id: "settings-title" }, "Settings"), filter, error, list);
  let all = {};
  try {
    all = (await api("GET", "/v1/settings/")).data || {};
  } catch (err) { showError(error, err); }
  const rows = Object.entries(all).map(([name, s]) => {
    const input = editorFor(s.value);
    input.id = "setting-" + name;
    const line = errorLine();
    const save = h("button", { type: "button", class: "primary", onclick: async () => {
      line.textContent = "";
      try {
        await api("PUT", "/v1/settings/", { json: { setting: name, value: valueOf(input, s.value) } });
        say(`${name} saved.`);
      } catch (err) { showError(line, err); }
    } }, "Save");
    const reset = h("button", { type: "button", onclick: async () => {
      line.textContent = "";
      try {
        await api("DELETE", "/v1/settings/", { json: { setting: name } });
        say(`${name} is back to its default.`);
        await loadSettings(box);
      } catch (err) { showError(line, err); }
    } }, "Reset");
    return h("div", { class: "setting", "data-name": name.toLowerCase() },
      h("label", { for: input.id }, h("strong", {}, name)), h("p", { class: "hint" }, s.description || ""),
      h("div", { class: "setting-edit" }, input, save, reset), line);
  });
  list.append(...rows);
  filter.addEventListener("input", () => {
    const f = filter.value.toLowerCase();
    for (const r of rows) r.hidden = f !== "" && !r.dataset.name.includes(f) && !r.textContent.toLowerCase().includes(f);
  });
}

const LOG_TYPES = ["", "error", "failure", "authentication", "404", "server error", "Runtime Error"];
const LOG_PAGE = 50;
const FOLLOW_EVERY = 2000;  // ms between looks for new entries while following
const FOLLOW_KEEP = 500;    // rows kept while following; the oldest go first
const NO_QUERY = { type: "", from: "", to: "", skip: 0, follow: false };

// Entries are keyed by the server's local time text, so a range typed in this browser's zone is
// written in the server's: its offset is learnt from the entries seen (this browser's until then).
let serverOffset = -new Date().getTimezoneOffset();

function learnOffset(when) {
  const m = /(Z|([+-])(\d\d):(\d\d))$/.exec(when || "");
  if (m) serverOffset = m[1] === "Z" ? 0 : (m[2] === "-" ? -1 : 1) * (Number(m[3]) * 60 + Number(m[4]));
}

// The key bound (sent as a JSON string, compared with the stored keys as raw bytes, quotes included)
// of a datetime-local value: the first second of the minute, or (end) past
// every entry of its last second, whatever their zone suffix and type.
function rangeKey(local, end) {
  const instant = new Date(local);
  if (isNaN(instant)) throw new Error(`"${local}" is not a time.`);
  const text = new Date(instant.getTime() + serverOffset * 60e3).toISOString().slice(0, 16);
  return text + (end ? ":59~" : ":00");
}

function entryKey(e) {
  return `${e.when}_${e.type}`;
}

function logRow(e) {
  learnOffset(e.when);
  return h("tr", { "data-key": entryKey(e) }, h("td", {}, formatDate(e.when)), h("td", {}, e.type || ""), h("td", { class: "log-text" }, e.log || ""));
}

async function loadLog(box, query) {
  const error = errorLine();
  const type = h("select", { "aria-label": "Entry type" }, LOG_TYPES.map((t) => h("option", { value: t }, t || "all types")));
  type.value = query.type;
  const from = h("input", { type: "datetime-local", id: "log-from", value: query.from });
  const to = h("input", { type: "datetime-local", id: "log-to", value: query.to, disabled: query.follow });
  const follow = h("input", { type: "checkbox", id: "log-follow", checked: query.follow });
  const prev = h("button", { type: "button", disabled: query.skip === 0 || query.follow }, "Newer");
  const next = h("button", { type: "button", disabled: query.follow }, "Older");
  const body = h("tbody");
  const form = h("form", { class: "toolbar", id: "log-form" },
    h("label", { class: "inline" }, "Type ", type),
    h("label", { class: "inline", for: "log-from" }, "From "), from,
    h("label", { class: "inline", for: "log-to" }, "To "), to,
    h("button", { type: "submit" }, "Show"),
    h("label", { class: "inline check" }, follow, "Follow new entries"), prev, next);
  clear(box, h("h2", { id: "log-title" }, "Event log"), form, error,
    h("div", { class: "table-wrap" }, h("table", { id: "log-table" }, h("thead", {}, h("tr", {}, h("th", {}, "When"), h("th", {}, "Type"), h("th", {}, "Entry"))), body)));
  const current = () => ({ type: type.value, from: from.value, to: to.value, skip: 0, follow: follow.checked });
  form.addEventListener("submit", (e) => { e.preventDefault(); loadLog(box, current()); });
  type.addEventListener("change", () => loadLog(box, current()));
  follow.addEventListener("change", () => loadLog(box, current()));
  prev.addEventListener("click", () => loadLog(box, { ...query, skip: Math.max(0, query.skip - LOG_PAGE) }));
  next.addEventListener("click", () => loadLog(box, { ...query, skip: query.skip + LOG_PAGE }));
  let entries = [];
  try {
    const iter = { order: "dsc", skip: query.skip, limit: LOG_PAGE };
    if (query.type) iter.type = query.type;
    // A bound left open is the newest (or oldest) entry; "dsc" walks from the later bound down.
    if (query.from) iter.from = rangeKey(query.from, false);
    if (query.to && !query.follow) iter.to = rangeKey(query.to, true);
    entries = (await api("GET", withInput("/v1/log/", { iter }))).data || [];
    next.disabled = query.follow || entries.length < LOG_PAGE;
    for (const e of entries) body.append(logRow(e));
  } catch (err) { showError(error, err); }
  const none = h("tr", { class: "none" }, h("td", { colspan: 3 }, "No entries."));
  if (entries.length === 0) body.append(none);
  if (query.follow) followLog(box, body, query, entries[0] ? entries[0].when : "", error);
}

// While the box is on the page and following is on, looks for entries from the newest second shown
// on (that second again, since an entry of a second already shown may have been added or replaced).
function followLog(box, body, query, newest, error) {
  const follow = box.querySelector("#log-follow");
  const tick = async () => {
    if (!box.isConnected || !follow.isConnected || !follow.checked) return;
    try {
      // The quoted time sorts before every stored key of its second ("…Z" < "…Z_type").
      const iter = { order: "asc", from: newest || (query.from ? rangeKey(query.from, false) : undefined) };
      if (query.type) iter.type = query.type;
      const found = (await api("GET", withInput("/v1/log/", { iter }))).data || [];
      if (!box.isConnected || !follow.checked) return;
      error.hidden = true;
      let added = 0;
      for (const e of found) {
        newest = e.when;
        const row = logRow(e);
        const same = body.querySelector(`tr[data-key="${CSS.escape(entryKey(e))}"]`);
        if (same && same.textContent === row.textContent) continue;
        if (same) same.replaceWith(row);
        else body.prepend(row);
        added++;
      }
      if (added) {
        body.querySelector("tr.none")?.remove();
        while (body.rows.length > FOLLOW_KEEP) body.lastElementChild.remove();
        say(added === 1 ? "1 new log entry." : `${added} new log entries.`);
      }
    } catch (err) {
      showError(error, err);
    }
    setTimeout(tick, FOLLOW_EVERY);
  };
  setTimeout(tick, FOLLOW_EVERY);
}

// Backups: taking one and restoring one need the administrator's password again (the server takes
// them only from a request signed with it, never from a session alone).
async function loadBackups(box, me) {
  const error = errorLine();
  error.hidden = true;
  const running = h("progress", { hidden: true, "aria-label": "Backup in progress" });
  const form = h("form", { class: "inline-form", id: "backup-form" },
    h("label", {}, "Into the folder or file", h("input", { name: "file", value: "/v1/file/backups/", required: true })),
    h("label", {}, "Datastores (blank for all)", h("input", { name: "datastores", placeholder: "user.ds, settings.ds" })),
    h("label", {}, "Your password", h("input", { name: "password", type: "password", required: true, autocomplete: "current-password" })),
    h("button", { type: "submit", class: "primary" }, "Take backup"), running);
  const body = h("tbody");
  clear(box, h("h2", { id: "backups-title" }, "Backups"),
    h("p", { class: "hint" }, "A backup is a zip file of the server's own datastores, kept among your files."), form, error,
    h("div", { class: "table-wrap" }, h("table", { id: "backups-table" }, h("thead", {}, h("tr", {}, h("th", {}, "Taken"), h("th", {}, "File"),
      h("th", { class: "agent" }, "By"), h("th", { class: "agent" }, "Datastores"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body)));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    error.hidden = true;
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    running.hidden = false;
    try {
      const input = { file: form.file.value.trim() };
      const names = form.datastores.value.split(/[\s,]+/).filter(Boolean);
      if (names.length) input.datastores = names;
      const reply = await api("POST", "/v1/backup/", { json: input, headers: { Authorization: basic(me.user, form.password.value) } });
      form.password.value = "";
      say(`Backup written to ${reply.data}.`);
      await loadBackups(box, me);
    } catch (err) {
      showError(error, err);
    } finally {
      button.disabled = false;
      running.hidden = true;
    }
  });
  try {
    const list = ((await api("GET", withInput("/v1/backup/", { from: "" }))).data || []).reverse();
    for (const b of list) {
      const name = String(b.file || "").split("/").pop();
      // Only paths of this server's file API become links.
      const link = String(b.file || "").startsWith("/v1/file/")
        ? h("a", { href: b.file, download: name, "aria-label": "Download " + name }, name) : h("span", {}, b.file || "");
      const restore = h("button", { type: "button", class: "danger", "aria-label": "Restore from " + name, onclick: () => restoreFrom(b, name, me, () => loadBackups(box, me)) }, "Restore");
      body.append(h("tr", {}, h("td", {}, formatDate(b.when)), h("td", {}, link), h("td", { class: "agent" }, b.who || ""),
        h("td", { class: "agent" }, (b.datastores || []).join(", ")), h("td", { class: "actions" }, restore)));
    }
    if (list.length === 0) body.append(h("tr", {}, h("td", { colspan: 5 }, "No backups yet.")));
  } catch (err) { showError(error, err); }
}

function restoreFrom(b, name, me, reload) {
  return formDialog({
    title: `Restore from ${name}?`,
    text: "The server's datastores of the backup are replaced by its copies. The replaced ones are kept first as a new backup beside it.",
    fields: [{ name: "datastores", label: "Only these datastores (blank for all in the backup)", value: "" },
             { name: "password", label: "Your password", type: "password", required: true }],
    confirm: "Restore", danger: true,
    run: async (values) => {
      const input = { file: b.file, restore: true };
      const names = values.datastores.split(/[\s,]+/).filter(Boolean);
      if (names.length) input.datastores = names;
      const reply = await api("POST", "/v1/backup/", { json: input, headers: { Authorization: basic(me.user, values.password) } });
      const done = (reply.data && reply.data.datastores) || [];
      say(`Restored ${done.join(", ") || "nothing"}.` + (reply.data && reply.data.undo ? ` The replaced files are in ${reply.data.undo}.` : ""));
      await reload();
    },
  });
}
