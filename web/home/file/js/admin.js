// Administration: users, the settings editor (one input per value type, with reset) and the event log.
import { api, withInput } from "./api.js";
import { h, clear, formatDate, formDialog, errorLine, showError, say } from "./ui.js";

export async function showAdmin(view, me) {
  const users = h("section", { class: "card", "aria-labelledby": "users-title" });
  const settings = h("section", { class: "card", "aria-labelledby": "settings-title" });
  const log = h("section", { class: "card", "aria-labelledby": "log-title" });
  clear(view, h("h1", {}, "Administration"), users, log, settings);
  await Promise.all([loadUsers(users, me), loadSettings(settings), loadLog(log, { type: "", skip: 0 })]);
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
      h("th", {}, "Administrator"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body)));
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
      body.append(h("tr", {}, h("td", {}, name), h("td", {}, u.name || ""), h("td", {}, admin), h("td", {}, name === me.user ? "" : del)));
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

async function loadLog(box, query) {
  const error = errorLine();
  const type = h("select", { "aria-label": "Entry type" }, LOG_TYPES.map((t) => h("option", { value: t }, t || "all types")));
  type.value = query.type;
  const prev = h("button", { type: "button", disabled: query.skip === 0 }, "Newer");
  const next = h("button", { type: "button" }, "Older");
  const body = h("tbody");
  clear(box, h("h2", { id: "log-title" }, "Event log"),
    h("div", { class: "toolbar" }, h("label", { class: "inline" }, "Type ", type), prev, next), error,
    h("div", { class: "table-wrap" }, h("table", { id: "log-table" }, h("thead", {}, h("tr", {}, h("th", {}, "When"), h("th", {}, "Type"), h("th", {}, "Entry"))), body)));
  type.addEventListener("change", () => loadLog(box, { type: type.value, skip: 0 }));
  prev.addEventListener("click", () => loadLog(box, { ...query, skip: Math.max(0, query.skip - LOG_PAGE) }));
  next.addEventListener("click", () => loadLog(box, { ...query, skip: query.skip + LOG_PAGE }));
  try {
    const iter = { order: "dsc", skip: query.skip, limit: LOG_PAGE };
    if (query.type) iter.type = query.type;
    const entries = (await api("GET", withInput("/v1/log/", { iter }))).data || [];
    next.disabled = entries.length < LOG_PAGE;
    for (const e of entries) body.append(h("tr", {}, h("td", {}, formatDate(e.when)), h("td", {}, e.type || ""), h("td", { class: "log-text" }, e.log || "")));
    if (entries.length === 0) body.append(h("tr", {}, h("td", { colspan: 3 }, "No entries.")));
  } catch (err) { showError(error, err); }
}
