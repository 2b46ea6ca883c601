// The home application's applications, users, event log and backups views in a headless browser
// (Chromium; Firefox ESR with TW_BROWSER=firefox) against the real binary: installing an uploaded
// archive (refused while web installs are off, then installed, opened, updated, removed and installed
// again from the available list; a broken archive shows the server's message), a user's name and
// home application changed by an administrator and by the user (whose "/" then shows that
// application), the log's time range in a browser zone other than the server's and following new
// entries, and a backup taken with the password, downloaded and restored from. The user's flow runs
// at phone width. Screenshots stay in the working folder.
//
// Usage: node home_admin.mjs TARNWICK_BINARY. Exits 77 (skipped) without the browser or playwright-core.
import fs from "node:fs";
import path from "node:path";
import { startHome, openPage, signIn, check, pageApi, watchBars, zipOf, shots } from "./harness.mjs";

const env = await startHome("home_admin.mjs");

function notesArchive(version) {
  return zipOf({
    "app.json": JSON.stringify({ id: "notes", name: "Notes", version, root: "v1/file/index.html" }),
    "file/": null,
    "file/index.html": `<!DOCTYPE html><title>Notes</title><h1>Notes ${version}</h1>`,
  });
}

async function uploadFolders(page) {
  const reply = await pageApi(page, "GET", "/v1/properties/file/");
  return (reply.body.data || []).filter((e) => e.name.startsWith("app-upload-")).length;
}

async function waitUntil(what, test) {
  for (let i = 0; i < 200; i++) {
    if (await test()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting until " + what);
}

await env.run(async ({ base, start, data }) => {
  // A browser zone far from the server's, so the log's time range must be written in the server's.
  const page = await openPage(env, { timezoneId: "Asia/Kolkata" });
  // File choosers are caught from the start: caught only when awaited, the first one can open before
  // the browser was told to hand it over.
  page.on("filechooser", () => {});
  await page.goto(start);
  await signIn(page, "root", "first password");
  await page.waitForSelector("#view[data-ready=files]");

  // Applications, reached by keyboard from the section links.
  await page.focus('nav a[data-section="apps"]');
  await page.keyboard.press("Enter");
  await page.waitForSelector("#view[data-ready=apps]");
  check(await page.getAttribute("#apps-table tr[data-id=home] a:has-text('Open')", "href") === "/home/",
        "the installed home application is listed with a link that opens it");
  await watchBars(page);

  await page.setInputFiles("#app-archive-input", { name: "notes.zip", mimeType: "application/zip", buffer: notesArchive("1.0") });
  await page.waitForSelector(".uploads li .error:not(:empty)");
  const refusal = await page.textContent(".uploads li .error");
  check(refusal.startsWith("Web based application installs are not allowed") && refusal.includes("AllowWebAppInstall"),
        "with web installs off the server's refusal is shown beside the archive, with what to change: " + refusal);
  await waitUntil("the upload folder is removed", async () => (await uploadFolders(page)) === 0);
  check(true, "a refused install leaves no upload folder among the user's files");
  await page.click(".uploads li button:has-text('Dismiss')");

  check((await pageApi(page, "PUT", "/v1/settings/", { setting: "AllowWebAppInstall", value: true })).status === 200, "web installs turned on");
  await page.setInputFiles("#app-archive-input", { name: "notes.zip", mimeType: "application/zip", buffer: notesArchive("1.0") });
  await page.waitForSelector("#apps-table tr[data-id=notes]");
  check(await page.textContent("#apps-table tr[data-id=notes] td:nth-child(2)") === "1.0", "an uploaded archive is installed and listed with its version");
  check(await page.evaluate(() => window.barPeaks["Upload of notes.zip"]) === 100, "the archive's upload bar went to 100%");
  await waitUntil("the upload folder is removed", async () => (await uploadFolders(page)) === 0);
  const tokens = (await pageApi(page, "GET", "/v1/auth/token/")).body.data || [];
  check(!tokens.some((t) => (t.name || "").startsWith("Application upload")), "the archive's upload folder and token are gone afterwards");

  // The update: the same archive name, a newer version, chosen by keyboard through the file chooser.
  await page.focus("#app-upload");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.keyboard.press("Enter")]);
  await chooser.setFiles({ name: "notes.zip", mimeType: "application/zip", buffer: notesArchive("2.0") });
  await page.waitForSelector("dialog[open]:has-text('Update Notes?')");
  check((await page.textContent("dialog[open]")).includes("From 1.0 to 2.0"), "uploading an installed application's archive asks before updating it");
  await page.click("dialog[open] button[type=submit]");
  await page.waitForFunction(() => document.querySelector("#apps-table tr[data-id=notes] td:nth-child(2)")?.textContent === "2.0");
  check(true, "the update is installed");
  await page.screenshot({ path: path.join(shots, "home-apps.png"), fullPage: true });

  await Promise.all([page.waitForURL(base + "/notes/"), page.click("#apps-table tr[data-id=notes] a:has-text('Open')")]);
  check((await page.textContent("h1")) === "Notes 2.0", "Open shows the application's start page");
  await page.goto(start + "#apps");
  await page.waitForSelector("#view[data-ready=apps]");

  await page.click("button[aria-label='Remove Notes']");
  await page.click("dialog[open] button[type=submit]");
  await page.waitForSelector("#apps-table tr[data-id=notes]", { state: "detached" });
  check(true, "a removed application leaves the installed list");
  await page.click("#available-table tr[data-id=notes] button:has-text('Install')");
  await page.waitForSelector("#apps-table tr[data-id=notes]");
  check(true, "an application is installed again from the available list");

  await page.setInputFiles("#app-archive-input", { name: "broken.zip", mimeType: "application/zip", buffer: Buffer.from("not a zip") });
  await page.waitForSelector(".uploads li .error:not(:empty)");
  check((await page.textContent(".uploads li .error")).includes("invalid format"),
        "a broken archive shows the server's message: " + await page.textContent(".uploads li .error"));

  // An unreadable archive put in the server's folder by hand is listed as such beside the valid ones.
  fs.writeFileSync(path.join(data, "application", "available", "notes.txt"), "not an archive");
  // Away and back at once: the slower first view must not take the page from the second.
  await page.goto(start + "#datastores/");
  await page.goto(start + "#apps");
  await page.waitForSelector("#available-table tr.failed:has-text('notes.txt')");
  check((await page.textContent("#available-table tr.failed")).includes("invalid format") &&
        await page.locator("#available-table tr[data-id=notes]").count() === 1,
        "an archive the server cannot read is listed with its message, beside the valid ones");

  // Users: an administrator changes another user's name and home application.
  check((await pageApi(page, "POST", "/v1/auth/user/", { user: "ann", password: "a long enough password" })).status === 201, "user ann made");
  await page.click('nav a[data-section="admin"]');
  await page.waitForSelector("#view[data-ready=admin]");
  await page.click("button[aria-label='Change user ann']");
  await page.fill("dialog[open] input[name=name]", "Ann Example");
  await page.selectOption("dialog[open] select[name=homeApp]", "notes");
  await page.click("dialog[open] button[type=submit]");
  await page.waitForFunction(() => document.querySelector("tr[data-user=ann]")?.textContent.includes("Ann Example"));
  const ann = (await pageApi(page, "GET", "/v1/auth/user/?" + encodeURIComponent(JSON.stringify({ user: "ann" })))).body.data;
  check(ann.name === "Ann Example" && ann.homeApp === "notes", "an administrator changes a user's name and home application");

  // The event log: following shows a new entry without reloading; the range is in the server's zone.
  check((await pageApi(page, "PUT", "/v1/settings/", { setting: "Log404", value: true })).status === 200, "missing pages are logged");
  await page.check("#log-follow");
  await page.waitForSelector("#log-follow:checked");
  await page.evaluate(() => fetch("/v1/file/missing-while-following.txt"));
  await page.waitForSelector("#log-table tbody tr:first-child:has-text('missing-while-following.txt')", { timeout: 10000 });
  check(/new log entr(y|ies)\.$/.test(await page.textContent("#status")), "following the log shows a new entry at the top, and says so");
  await page.uncheck("#log-follow");
  const local = (minutes) => page.evaluate((m) => {
    const d = new Date(Date.now() + m * 60e3);
    const pad = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }, minutes);
  await page.fill("#log-from", await local(-3));
  await page.fill("#log-to", await local(3));
  await page.click("#log-form button[type=submit]");
  await page.waitForSelector("#log-table tbody tr:has-text('missing-while-following.txt')");
  check(true, "a range around now, typed in the browser's zone, holds the new entry");
  await page.fill("#log-from", await local(5));
  await page.fill("#log-to", await local(60));
  await page.click("#log-form button[type=submit]");
  await page.waitForSelector("#log-table tbody tr:has-text('No entries.')");
  check(true, "a range after now holds nothing");

  // Backups: the password is asked again; a wrong one is refused beside the form.
  await page.fill("#backup-form input[name=password]", "wrong password");
  await page.click("#backup-form button[type=submit]");
  await page.waitForSelector("section[aria-labelledby=backups-title] .error:not(:empty)");
  check(true, "a backup with a wrong password shows the server's message: " +
        await page.textContent("section[aria-labelledby=backups-title] .error"));
  // The taking is held at the browser until the running state has been seen.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(base + "/v1/backup/", async (route) => {
    if (route.request().method() === "POST") await held;
    await route.continue();
  });
  await page.fill("#backup-form input[name=password]", "first password");
  await page.click("#backup-form button[type=submit]");
  await page.waitForSelector("#backup-form progress", { state: "visible" });
  check(await page.isDisabled("#backup-form button[type=submit]"), "a backup being taken shows its progress and cannot be sent twice");
  release();
  await page.waitForSelector("#backups-table a[download]");
  await page.unroute(base + "/v1/backup/");
  check(await page.isHidden("#backup-form progress"), "the progress goes when the backup is written");
  check((await page.textContent("#status")).startsWith("Backup written to /v1/file/backups/tarnwick_backup-"), "a backup is taken and listed");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#backups-table a[download]")]);
  const zip = fs.readFileSync(await download.path());
  check(download.suggestedFilename().endsWith(".zip") && zip.subarray(0, 2).toString() === "PK", "the backup downloads as a zip file");

  check((await pageApi(page, "PUT", "/v1/settings/", { setting: "MinPasswordLength", value: 12 })).status === 200, "a setting changed after the backup");
  await page.click("#backups-table button[aria-label^='Restore from']");
  await page.fill("dialog[open] input[name=datastores]", "settings");
  await page.fill("dialog[open] input[name=password]", "first password");
  await page.click("dialog[open] button[type=submit]");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Restored settings.ds."));
  const length = (await pageApi(page, "GET", "/v1/settings/?" + encodeURIComponent(JSON.stringify({ setting: "MinPasswordLength" })))).body.data.value;
  check(length === 8, "restoring the settings from the backup gives back the value it held");
  // (A backup of the same second as an earlier one replaces its record, so only this one is sought.)
  await page.waitForSelector("#backups-table a[download^='tarnwick_undo-']");
  check(true, "the replaced files are kept as a new backup, listed");
  await page.screenshot({ path: path.join(shots, "home-admin-backups.png"), fullPage: true });
  check(page.problems.length === 0, "no script or console errors" + (page.problems.length ? ": " + page.problems.join("; ") : ""));

  // The user, at phone width: "/" is the chosen home application; the account view changes it back.
  const phone = await openPage(env, { viewport: { width: 390, height: 800 }, isMobile: true, hasTouch: true });
  await phone.goto(start);
  await signIn(phone, "ann", "a long enough password");
  await phone.waitForSelector("#view[data-ready=files]");
  await phone.click('nav a[data-section="apps"]');
  await phone.waitForSelector("#view[data-ready=apps] #apps-table tr[data-id=notes]");
  check(!(await phone.isVisible("#app-upload")), "a user who is no administrator sees the installed applications without install controls");
  await phone.goto(base + "/");
  check((await phone.textContent("h1")) === "Notes 2.0", "the user's \"/\" is the home application chosen for them");
  await phone.goto(start + "#account");
  await phone.waitForSelector("#view[data-ready=account] #profile-form");
  check(await phone.inputValue("#profile-form input[name=name]") === "Ann Example", "the account view shows the user's name");
  await phone.fill("#profile-form input[name=name]", "Ann");
  await phone.selectOption("#profile-form select[name=homeApp]", "home");
  await phone.click("#profile-form button[type=submit]");
  await phone.waitForFunction(() => document.getElementById("status").textContent === "Saved.");
  const own = (await pageApi(phone, "GET", "/v1/auth/user/?" + encodeURIComponent(JSON.stringify({ user: "ann" })))).body.data;
  check(own.name === "Ann" && own.homeApp === "home", "a user changes their own name and home application");
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, "at phone width the account view is no wider than the screen");
  await phone.screenshot({ path: path.join(shots, "home-phone-account.png"), fullPage: true });

  // The administrator's new views at phone width: nothing wider than the screen.
  const adminPhone = await openPage(env, { viewport: { width: 390, height: 800 }, isMobile: true, hasTouch: true });
  await adminPhone.goto(start + "#admin");
  await signIn(adminPhone, "root", "first password");
  for (const section of ["admin", "apps"]) {
    await adminPhone.goto(start + "#" + section);
    await adminPhone.waitForSelector(`#view[data-ready=${section}]`);
    const wider = await adminPhone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(wider <= 0, `at phone width the ${section} view is no wider than the screen`);
  }
  await adminPhone.screenshot({ path: path.join(shots, "home-phone-apps.png"), fullPage: true });
  check(adminPhone.problems.length === 0, "no script or console errors in the administrator's views at phone width" +
        (adminPhone.problems.length ? ": " + adminPhone.problems.join("; ") : ""));
  check(phone.problems.length === 0, "no script or console errors at phone width" + (phone.problems.length ? ": " + phone.problems.join("; ") : ""));
});
