// Applications: the installed ones (open; for administrators update and remove), the archives
// waiting in the server's folder of available applications (install, update), and installing an
// archive from this computer.
//
// The server takes new archives only by fetching a URL, so an uploaded archive goes into a folder of
// the user's own files, is made reachable by a short-lived read token, and the server fetches it from
// that token link; the folder and the token are removed afterwards, whatever the outcome.
import { api, upload, ApiError } from "./api.js";
import { h, clear, formDialog, errorLine, showError, say } from "./ui.js";

const NO_WEB_INSTALL = "Web based application installs are not allowed";

function entriesById(data) {
  return Object.entries(data || {}).sort(([a], [b]) => a.localeCompare(b));
}

function versionText(app) {
  return app && app.version ? app.version : "";
}

export async function showApps(view, me) {
  const error = errorLine();
  error.hidden = true;
  const installedBody = h("tbody");
  const installed = h("section", { class: "card", "aria-labelledby": "installed-title" },
    h("h2", { id: "installed-title" }, "Installed"),
    h("div", { class: "table-wrap" }, h("table", { id: "apps-table" },
      h("thead", {}, h("tr", {}, h("th", {}, "Application"), h("th", {}, "Version"), h("th", { class: "agent" }, "Description"),
        h("th", {}, h("span", { class: "sr" }, "Actions")))), installedBody)));
  const parts = [h("h1", {}, "Applications"), error, installed];
  let availableBody = null;
  let uploads = null;
  if (me.admin) {
    availableBody = h("tbody");
    uploads = h("ul", { class: "uploads", "aria-label": "Archive uploads" });
    const picker = h("input", { type: "file", accept: ".zip,application/zip", id: "app-archive-input", hidden: true });
    picker.addEventListener("change", () => {
      const file = picker.files[0];
      picker.value = "";
      if (file) installUpload(file, uploads, state);
    });
    parts.push(h("section", { class: "card", "aria-labelledby": "available-title" },
      h("h2", { id: "available-title" }, "Available"),
      h("p", { class: "hint" }, "Archives in the server's folder of available applications, and archives you upload from this computer."),
      h("div", { class: "toolbar" },
        h("button", { type: "button", class: "primary", id: "app-upload", onclick: () => picker.click() }, "Install from an archive…"), picker),
      uploads,
      h("div", { class: "table-wrap" }, h("table", { id: "available-table" },
        h("thead", {}, h("tr", {}, h("th", {}, "Application"), h("th", { class: "agent" }, "Archive"), h("th", {}, "Version"),
          h("th", {}, h("span", { class: "sr" }, "Actions")))), availableBody))));
  }
  clear(view, parts);
  const state = { installed: {}, available: {}, reload: null, error, user: me.user || "" };
  state.reload = async () => {
    error.hidden = true;
    const [inst, avail] = await Promise.allSettled([
      api("GET", "/v1/application/"),
      me.admin ? availableApps() : Promise.resolve({ apps: {}, failures: [] }),
    ]);
    if (inst.status === "fulfilled") state.installed = inst.value.data || {};
    else showError(error, inst.reason);
    let failures = [];
    if (avail.status === "fulfilled") ({ apps: state.available, failures } = avail.value);
    else showError(error, avail.reason);
    showInstalled(installedBody, state, me);
    if (availableBody) showAvailable(availableBody, state, failures);
  };
  await state.reload();
}

// The available archives; archives the server could not read come back as failures beside the
// valid ones (a "fail" reply that still carries the valid ones as data).
async function availableApps() {
  try {
    const reply = await api("GET", "/v1/application/available/");
    return { apps: reply.data || {}, failures: [] };
  } catch (err) {
    if (err instanceof ApiError && err.reply && err.reply.status === "fail" && err.reply.data && Array.isArray(err.reply.failures)) {
      return { apps: err.reply.data, failures: err.reply.failures };
    }
    throw err;
  }
}

function showInstalled(body, state, me) {
  const rows = entriesById(state.installed).map(([id, app]) => {
    const actions = [h("a", { class: "button", href: "/" + encodeURIComponent(id) + "/", "aria-label": "Open " + (app.name || id) }, "Open")];
    if (me.admin) {
      actions.push(h("button", { type: "button", class: "danger", "aria-label": "Remove " + (app.name || id), onclick: () => formDialog({
        title: `Remove ${app.name || id}?`,
        text: "Its files and its datastores are deleted with it." +
          (id === "home" ? " This is the application you are using now: it stops working until it is installed again." : ""),
        confirm: "Remove", danger: true,
        run: async () => {
          await api("DELETE", "/v1/application/", { json: { id } });
          say(`${app.name || id} removed.`);
          await state.reload();
        } }) }, "Remove"));
    }
    return h("tr", { "data-id": id },
      h("td", {}, h("strong", {}, app.name || id), app.name && app.name !== id ? h("span", { class: "note" }, " (" + id + ")") : null,
        app.author ? h("div", { class: "hint" }, "by " + app.author) : null),
      h("td", {}, versionText(app)),
      h("td", { class: "agent" }, app.description || ""),
      h("td", { class: "actions" }, actions));
  });
  clear(body, rows.length ? rows : h("tr", {}, h("td", { colspan: 4 }, "No applications installed.")));
}

function showAvailable(body, state, failures) {
  const rows = entriesById(state.available).map(([id, app]) => {
    const now = state.installed[id];
    const label = app.name || id;
    let action;
    if (!now) {
      action = h("button", { type: "button", class: "primary", "aria-label": `Install ${label}`, onclick: (e) => runButton(e.target, state, async () => {
        await api("POST", "/v1/application/", { json: { file: app.file } });
        say(`${label} installed.`);
      }) }, "Install");
    } else {
      action = h("button", { type: "button", "aria-label": `Update ${label} from ${app.file}`, onclick: () => confirmUpdate(state, id, app) },
        versionText(now) === versionText(app) ? "Reinstall" : "Update");
    }
    return h("tr", { "data-id": id },
      h("td", {}, h("strong", {}, label), now ? h("span", { class: "note" }, ` (installed${now.version ? " " + now.version : ""})`) : null),
      h("td", { class: "agent" }, app.file || ""), h("td", {}, versionText(app)), h("td", { class: "actions" }, action));
  });
  for (const f of failures) {
    const name = typeof f.data === "string" ? f.data : JSON.stringify(f.data ?? "");
    rows.push(h("tr", { class: "failed" },
      h("td", { colspan: 4 }, h("strong", {}, name), " ", h("span", { class: "error" }, f.message || "Not a valid application archive."))));
  }
  clear(body, rows.length ? rows : h("tr", {}, h("td", { colspan: 4 }, "No archives available.")));
}

// A button's work with the button disabled meanwhile; a refusal is shown in the view's error line.
async function runButton(button, state, work) {
  button.disabled = true;
  try {
    await work();
    await state.reload();
  } catch (err) {
    showError(state.error, err);
  } finally {
    button.disabled = false;
  }
}

// An update replaces the whole application folder, so it is confirmed first.
function confirmUpdate(state, id, app) {
  const now = state.installed[id] || {};
  const from = versionText(now) || "the installed version";
  const to = versionText(app) || "the archive's version";
  return formDialog({
    title: `Update ${app.name || id}?`,
    text: `From ${from} to ${to} (${app.file}). The application's own files and datastores made since it was installed are replaced by the archive's.`,
    confirm: "Update",
    run: async () => {
      await api("PUT", "/v1/application/", { json: { file: app.file } });
      say(`${app.name || id} updated.`);
      await state.reload();
    },
  });
}

function fileUrl(path) {
  return "/v1/file/" + path.split("/").map(encodeURIComponent).join("/");
}

// Upload (with a progress bar and cancel), make it available, then install it or offer the update.
async function installUpload(file, list, state) {
  const bar = h("progress", { max: 100, value: 0, "aria-label": "Upload of " + file.name });
  const note = h("span", { class: "note" }, "0%");
  const cancel = h("button", { type: "button", "aria-label": "Cancel upload of " + file.name }, "Cancel");
  const item = h("li", {}, h("span", { class: "name" }, file.name), bar, note, cancel);
  list.append(item);
  const folder = `app-upload-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}/`;
  let token = null;
  let cancelled = false;
  let job = null;
  cancel.addEventListener("click", () => { cancelled = true; if (job) job.cancel(); });
  try {
    await api("POST", fileUrl(folder));
    if (cancelled) throw new ApiError("Cancelled.", 0, null);
    job = upload(fileUrl(folder), file, (sent, total) => {
      const pct = total ? Math.round((sent / total) * 100) : 0;
      bar.value = pct;
      note.textContent = pct + "%";
    });
    await job.promise;
    cancel.remove();
    bar.removeAttribute("value");  // indeterminate while the server reads and unpacks the archive
    note.textContent = "Installing…";
    const archive = fileUrl(folder + file.name);
    const expires = new Date(Date.now() + 10 * 60e3).toISOString().replace(/\.\d+Z$/, "Z");
    token = (await api("POST", "/v1/auth/token/", {
      json: { name: "Application upload " + file.name, resource: archive, permission: "r", expires } })).data;
    const link = `${location.origin}/v1/auth/token/?user=${encodeURIComponent(state.user)}&token=${encodeURIComponent(token.token)}`;
    const name = (await api("POST", "/v1/application/available/", { json: { file: link } })).data;
    await state.reload();
    const app = Object.values(state.available).find((a) => a.file === name);
    item.remove();
    if (!app) {
      say(`${name} is available.`);
    } else if (state.installed[app.id]) {
      await confirmUpdate(state, app.id, app);
    } else {
      await api("POST", "/v1/application/", { json: { file: name } });
      say(`${app.name || app.id} installed.`);
      await state.reload();
    }
  } catch (err) {
    cancel.remove();
    bar.value = 0;
    note.className = "error";
    note.setAttribute("role", "alert");
    let text = err instanceof ApiError || err instanceof Error ? err.message : String(err);
    if (text.startsWith(NO_WEB_INSTALL)) text += " It is under Administration, Settings.";
    note.textContent = text;
    item.append(h("button", { type: "button", onclick: () => item.remove() }, "Dismiss"));
  } finally {
    // Best effort: what is left of either shows in the user's files and tokens, where it can go by hand.
    if (token && token.id) api("DELETE", "/v1/auth/token/", { json: { id: token.id } }).catch(() => {});
    api("DELETE", fileUrl(folder)).catch(() => {});
  }
}
