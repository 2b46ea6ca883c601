// The home application: who is signed in, the section links and the hash routes
// (#files/<folder>/, #datastores/<path>, #apps, #account, #admin).
import { csrfHeader, whoAmI, signInAgain } from "./api.js";
import { clear, h, errorLine, showError } from "./ui.js";
import { showFiles, prefetchListing, forgetPrefetch } from "./files.js";

// The files view is the first one shown; the others load when first visited.
const account = () => import("./account.js");
const admin = () => import("./admin.js");
const datastores = () => import("./datastores.js");
const apps = () => import("./apps.js");

let me = { type: "none" };

function decodePath(text) {
  try { return text.split("/").map(decodeURIComponent).join("/"); } catch { return text; }
}

function parseHash() {
  const hash = location.hash.slice(1) || "files/";
  const slash = hash.indexOf("/");
  return { section: slash < 0 ? hash : hash.slice(0, slash), rest: slash < 0 ? "" : decodePath(hash.slice(slash + 1)) };
}

let routed = 0;  // the latest route: a slower earlier one finishing later must not take the page

async function route() {
  const main = document.getElementById("view");
  const turn = ++routed;
  const { section, rest } = parseHash();
  for (const a of document.querySelectorAll("nav a[data-section]")) {
    if (a.dataset.section === section) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  // Each route draws into a box of its own; one that has been left draws into a detached box.
  const view = h("div", { class: "section" });
  main.replaceChildren(view);
  delete main.dataset.ready;
  main.dataset.section = section;
  try {
    if (section === "account") await (await account()).showAccount(view, me);
    else if (section === "admin" && me.admin) await (await admin()).showAdmin(view, me);
    else if (section === "datastores") await (await datastores()).showDatastores(view, rest);
    else if (section === "apps") await (await apps()).showApps(view, me);
    else await showFiles(view, rest, me.user);
  } catch (err) {
    const line = errorLine();
    showError(line, err);
    clear(view, line);
  }
  if (turn === routed) main.dataset.ready = section;
}

async function start() {
  const early = window.twEarly || {};
  const first = parseHash();
  if (first.section === "files") prefetchListing(first.rest, early.listing);
  me = await whoAmI(early.who).catch(() => whoAmI()).catch(() => ({ type: "none" }));
  if (me.type === "none" || me.type === "public" || !me.user) {
    forgetPrefetch();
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
