// The account view: the user's name and home application, the password, the user's sessions (end
// one) and security tokens (issue with the clear token shown once, list, revoke).
import { api, withInput, homeAppOptions } from "./api.js";
import { h, clear, formatDate, formDialog, errorLine, showError, say } from "./ui.js";

async function profileForm(me) {
  const error = errorLine();
  let record = {};
  try {
    record = (await api("GET", withInput("/v1/auth/user/", { user: me.user }))).data || {};
  } catch (err) { showError(error, err); }
  let options = record.homeApp ? [[record.homeApp, record.homeApp]] : [];
  try { options = await homeAppOptions(record.homeApp); } catch (err) { showError(error, err); }
  const app = h("select", { name: "homeApp" }, options.map(([value, text]) => h("option", { value }, text)));
  app.value = record.homeApp || "";
  const form = h("form", { class: "card", id: "profile-form", "aria-labelledby": "profile-title" },
    h("h2", { id: "profile-title" }, "Name and home application"),
    h("label", {}, "Name", h("input", { name: "name", value: record.name || "", autocomplete: "name" })),
    h("label", {}, "Home application (what this server shows you at /)", app),
    error, h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, "Save")));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    error.textContent = "";
    const input = { user: me.user };
    if (form.name.value !== (record.name || "")) input.name = form.name.value;
    if (app.value !== (record.homeApp || "")) input.homeApp = app.value;
    try {
      if (Object.keys(input).length > 1) record = (await api("PUT", "/v1/auth/user/", { json: input })).data || record;
      say("Saved.");
    } catch (err) {
      showError(error, err);
    }
  });
  return form;
}

export async function showAccount(view, me) {
  const pwError = errorLine();
  const pw = h("form", { class: "card", id: "password-form", "aria-labelledby": "pw-title" },
    h("h2", { id: "pw-title" }, "Change password"),
    h("label", {}, "New password", h("input", { type: "password", name: "password", autocomplete: "new-password", required: true })),
    h("label", {}, "Repeat it", h("input", { type: "password", name: "again", autocomplete: "new-password", required: true })),
    pwError, h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, "Change password")));
  pw.addEventListener("submit", async (e) => {
    e.preventDefault();
    pwError.textContent = "";
    if (pw.password.value !== pw.again.value) return showError(pwError, new Error("The two passwords differ."));
    try {
      await api("PUT", "/v1/auth/user/", { json: { user: me.user, password: pw.password.value } });
      pw.reset();
      say("Password changed.");
    } catch (err) {
      showError(pwError, err);
    }
  });

  const sessions = h("section", { class: "card", "aria-labelledby": "sessions-title" }, h("h2", { id: "sessions-title" }, "Sessions"));
  const tokens = h("section", { class: "card", "aria-labelledby": "tokens-title" }, h("h2", { id: "tokens-title" }, "Security tokens"));
  const profile = await profileForm(me);
  clear(view, h("h1", {}, "Account"), h("p", {}, "Signed in as ", h("strong", {}, me.user || "")), profile, pw, sessions, tokens);
  await Promise.all([loadSessions(sessions), loadTokens(tokens)]);
}

async function loadSessions(box) {
  const error = errorLine();
  const table = h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Started"), h("th", {}, "Address"),
    h("th", { class: "agent" }, "Browser"), h("th", {}, "Expires"), h("th", {}, h("span", { class: "sr" }, "Actions")))));
  const body = h("tbody");
  table.append(body);
  clear(box, h("h2", { id: "sessions-title" }, "Sessions"), error, h("div", { class: "table-wrap" }, table));
  try {
    const reply = await api("GET", "/v1/auth/session/");
    for (const s of reply.data || []) {
      const end = h("button", { type: "button", class: "danger", onclick: async () => {
        try {
          await api("DELETE", "/v1/auth/session/", { json: { id: s.id } });
          say("Session ended.");
          await loadSessions(box);
        } catch (err) { showError(error, err); }
      } }, "End");
      body.append(h("tr", {}, h("td", {}, formatDate(s.created)), h("td", {}, s.ipAddress || ""),
        h("td", { class: "agent" }, s.userAgent || ""), h("td", {}, s.expires ? formatDate(s.expires) : "when the browser closes"), h("td", {}, end)));
    }
  } catch (err) {
    showError(error, err);
  }
}

async function loadTokens(box) {
  const error = errorLine();
  const issued = h("div", { class: "issued", hidden: true, role: "status" });
  const form = h("form", { class: "inline-form", id: "token-form" },
    h("label", {}, "Name", h("input", { name: "name", required: true })),
    h("label", {}, "Expires", h("input", { name: "expires", type: "datetime-local" })),
    h("label", {}, "Limited to (URL path)", h("input", { name: "resource", placeholder: "/v1/file/…" })),
    h("label", {}, "Rights", h("select", { name: "permission" }, h("option", { value: "" }, "all of mine"),
      h("option", { value: "r" }, "read"), h("option", { value: "w" }, "write"), h("option", { value: "rw" }, "read and write"))),
    h("button", { type: "submit", class: "primary" }, "Issue token"));
  const body = h("tbody");
  const table = h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Name"), h("th", {}, "Limited to"),
    h("th", {}, "Rights"), h("th", {}, "Expires"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body);
  clear(box, h("h2", { id: "tokens-title" }, "Security tokens"), form, error, issued, h("div", { class: "table-wrap" }, table));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    error.textContent = "";
    const input = { name: form.name.value };
    if (form.expires.value) input.expires = new Date(form.expires.value).toISOString().replace(/\.\d+Z$/, "Z");
    if (form.resource.value) input.resource = form.resource.value;
    if (form.permission.value) input.permission = form.permission.value;
    try {
      const reply = await api("POST", "/v1/auth/token/", { json: input });
      await loadTokens(box);
      const shown = box.querySelector(".issued");
      const value = h("code", { id: "new-token" }, reply.data.token || "");
      const copy = h("button", { type: "button", onclick: async () => {
        try { await navigator.clipboard.writeText(value.textContent); copy.textContent = "Copied"; } catch { copy.textContent = "Select and copy it"; }
      } }, "Copy");
      clear(shown, h("p", {}, "Your new token. It is shown only now: copy it before leaving this page."), value, copy);
      shown.hidden = false;
    } catch (err) {
      showError(error, err);
    }
  });
  try {
    const reply = await api("GET", "/v1/auth/token/");
    if (!(reply.data || []).length) body.append(h("tr", {}, h("td", { colspan: 5 }, "No tokens yet.")));
    for (const t of reply.data || []) {
      body.append(h("tr", {}, h("td", {}, t.name || ""), h("td", {}, t.resource || "everything"), h("td", {}, t.permission || "all"),
        h("td", {}, formatDate(t.expires)),
        h("td", {}, h("button", { type: "button", class: "danger", "aria-label": "Revoke " + (t.name || "token"), onclick: () =>
          formDialog({ title: `Revoke ${t.name}?`, text: "Requests that carry this token will be refused.", confirm: "Revoke", danger: true,
            run: async () => { await api("DELETE", "/v1/auth/token/", { json: { id: t.id } }); say("Token revoked."); await loadTokens(box); } }),
        }, "Revoke"))));
    }
  } catch (err) {
    showError(error, err);
  }
}
