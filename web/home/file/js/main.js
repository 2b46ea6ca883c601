// The home application: who is signed in, the section links and the hash routes
// (#files/<folder>/, #datastores/<path>, #apps, #account, #admin).
import { csrfHeader, whoAmI, signInAgain } from "./api.js";
import { clear, h, errorLine, showError } from "./ui.js";
import { showFiles } from "./files.js";
import { showAccount } from "./account.js";
import { showAdmin } from "./admin.js";
import { showDatastores } from "./datastores.js";
import { showApps } from "./apps.js";

let me = { type: "none" };

function decodePath(text) {
  try { return text.split("/").map(decodeURIComponent).join("/"); } catch { return text; }
}

async function route() {
  const view = document.getElementById("view");
  const hash = location.hash.slice(1) || "files/";
  const slash = hash.indexOf("/");
  const section = slash < 0 ? hash : hash.slice(0, slash);
  const rest = slash < 0 ? "" : decodePath(hash.slice(slash + 1));
  for (const a of document.querySelectorAll("nav a[data-section]")) {
    if (a.dataset.section === section) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  view.dataset.section = section;
  try {
    if (section === "account") await showAccount(view, me);
    else if (section === "admin" && me.admin) await showAdmin(view, me);
    else if (section === "datastores") await showDatastores(view, rest);
    else if (section === "apps") await showApps(view, me);
    else await showFiles(view, rest, me.user);
  } catch (err) {
    const line = errorLine();
    showError(line, err);
    clear(view, line);
  }
  view.dataset.ready = section;
}

async function start() {
  me = await whoAmI().catch(() => ({ type: "none" }));
  if (me.type === "none" || me.type === "public" || !me.user) {
    await signInAgain("Sign in to reach your files.");
    me = await whoAmI();
  }
  document.getElementById("who-name").textContent = me.user || "";
  document.querySelector('nav a[data-section="admin"]').hidden = !me.admin;
  document.getElementById("signout").addEventListener("click", async () => {
    // Not through api(): a session that has already ended needs no sign-in to be left.
    try {
      await fetch("/v1/auth/session/", { method: "DELETE", credentials: "same-origin", headers: csrfHeader() });
    } catch {}
    location.assign("/");
  });
  window.addEventListener("hashchange", route);
  await route();
}

start();
