// The home application in a headless browser (Chromium; Firefox ESR with TW_BROWSER=firefox)
// against the real binary: signing in, the account page (password, sessions, tokens shown once),
// administration (settings, users, event log), a session that ends mid-way (the sign-in dialog
// appears and the typed form is sent afterwards), the files view with a folder of 10,000 entries,
// the datastore view (pairs, download, upload), and the main flow again at phone width. A
// screenshot of each flow is kept in the working folder (the build folder under CTest).
//
// The application's pages are served from web/home/file/ at their installed URLs (/home/v1/file/...)
// through the browser's request routing on the server's own origin; every /v1/ request goes to the
// real server.
//
// Usage: node home_app.mjs TARNWICK_BINARY. Exits 77 (skipped) without the browser or playwright-core.
import fs from "node:fs";
import path from "node:path";
import { startHome, openPage, signIn, check, watchBars, shots } from "./harness.mjs";

async function apiAnswers(page, url) {
  return page.evaluate(async (u) => (await fetch(u, { credentials: "same-origin" })).status !== 404, url);
}

const env = await startHome("home_app.mjs");
await env.run(async ({ base, start }) => {
  // Desktop: sign in, then each section.
  const page = await openPage(env);
  const pageErrors = page.problems;

  await page.goto(start);
  await page.fill("#signin input[name=username]", "root");
  await page.fill("#signin input[name=password]", "wrong password");
  await page.click("#signin button[type=submit]");
  await page.waitForFunction(() => document.getElementById("signin-error").textContent !== "");
  check(await page.isVisible("#signin[open]"), "a refused sign-in keeps the dialog open with the server's message");
  await page.fill("#signin input[name=password]", "first password");
  await page.click("#signin button[type=submit]");
  await page.waitForSelector("#view[data-ready=files]");
  check(await page.textContent("#who-name") === "root", "signed in: the user's name in the bar");
  check(await page.isVisible('nav a[data-section="admin"]'), "an administrator sees the administration link");

  // Files (waits for the file and properties APIs).
  if (await apiAnswers(page, "/v1/properties/file/")) {
    await page.click("text=New folder");
    await page.fill("dialog[open] input[name=name]", "photos");
    await page.click("dialog[open] button[type=submit]");
    await page.waitForSelector(".rows a.dir");
    check((await page.textContent(".rows")).includes("photos/"), "a new folder is listed");
    await page.setInputFiles("#upload-input", { name: "note.txt", mimeType: "text/plain", buffer: Buffer.from("hello from the test") });
    await page.waitForSelector(".rows button.name:has-text('note.txt')");
    await page.click(".rows button.name:has-text('note.txt')");
    await page.waitForFunction(() => document.querySelector(".preview pre")?.textContent === "hello from the test");
    check(true, "an uploaded text file is listed and previewed");
    await page.click(".rows button[aria-label='Share note.txt']");
    await page.fill("dialog[open] input[name=expires]", new Date(Date.now() + 10 * 86400e3).toISOString().slice(0, 10));
    await page.click("dialog[open] button[type=submit]");
    await page.waitForSelector("#share-link");
    const link = await page.inputValue("#share-link");
    check(await page.evaluate(async (u) => (await fetch(u, { credentials: "omit" })).text(), link) === "hello from the test",
          "a share link downloads the file without a session");
    await page.click("dialog[open] button:has-text('Close')");
    await page.fill("input[aria-label='Filter by name']", "pho");
    check(await page.locator(".rows .row").count() === 1, "the filter keeps the matching entry only");
    await page.screenshot({ path: path.join(shots, "home-files.png") });
  } else {
    console.log("skipped: the files view waits for the file and properties APIs (/v1/properties/file/ answers 404)");
    await page.setInputFiles("#upload-input", { name: "note.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
    await page.waitForFunction(() => document.querySelector(".uploads li .error")?.textContent !== undefined &&
                                     document.querySelector(".uploads li .error").textContent !== "");
    check(!(await page.isVisible(".uploads .overall")), "a refused upload shows the server's answer beside its file: " +
          await page.textContent(".uploads li .error"));
    await page.screenshot({ path: path.join(shots, "home-files.png") });
  }

  // A folder of 10,000 entries: the listing reply (the properties API's shape) is given by the browser
  // for this one folder, so the windowed list is checked whatever the server has merged.
  const big = Array.from({ length: 10000 }, (_, i) => ({
    name: `entry-${String(i).padStart(5, "0")}.txt`, url: `/v1/file/big/entry-${String(i).padStart(5, "0")}.txt`,
    size: i, modified: "2024-01-01T00:00:00Z" }));
  await page.route(base + "/v1/properties/file/big/", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ status: "success", data: big }) }));
  // Measured in the page: from the listing reply's arrival (its fetch resolving) to the first rows
  // painted, and to the last entry painted after a scroll to the end.
  await page.evaluate(() => {
    const original = window.fetch;
    window.fetch = async (...args) => {
      const reply = await original(...args);
      if (String(args[0]).endsWith("/v1/properties/file/big/")) window.bigReplyAt = performance.now();
      return reply;
    };
    const painted = (test) => new Promise((resolve) => {
      const look = () => (test() ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(look));
      look();
    });
    const rowWith = (text) => [...document.querySelectorAll(".rows .row")].some((r) => r.textContent.includes(text));
    window.bigTimes = painted(() => rowWith("entry-00000.txt")).then(async (shown) => {
      const s = document.querySelector(".scroller");
      s.scrollTop = s.scrollHeight;
      const scrolled = await painted(() => rowWith("entry-09999.txt"));
      return { shown: shown - window.bigReplyAt, scrolled: scrolled - window.bigReplyAt };
    });
    location.hash = "#files/big/";
  });
  const times = await page.evaluate(() => window.bigTimes);
  console.log(`measured: 10,000 entries on screen ${times.shown.toFixed(0)} ms after the listing reply arrived; ` +
              `the last one on screen after a scroll to the end at ${times.scrolled.toFixed(0)} ms`);
  const inDocument = await page.locator(".rows .row").count();
  check(inDocument < 100, `10,000 entries keep only the rows in sight in the document (${inDocument})`);
  check(true, "scrolling to the end shows the last entry");
  await page.click("text=Sort");
  await page.selectOption("select[aria-label='Sort by']", "size");
  await page.click("button[aria-label='Reverse order']");
  await page.evaluate(() => { document.querySelector(".scroller").scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector(".rows .row")?.textContent.includes("entry-09999.txt"));
  check(true, "sorting by size, largest first, puts the largest entry on top");
  const focusedLabel = await page.evaluate(() => {
    const button = document.querySelectorAll(".rows .row button[aria-label^='Rename']")[8];
    button.focus();
    document.querySelector(".scroller").scrollTop = 44 * 3;
    return button.getAttribute("aria-label");
  });
  await page.waitForFunction(() => document.querySelector(".rows").style.transform !== "translateY(0px)" ||
                                   document.querySelector(".scroller").scrollTop > 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  check(await page.evaluate(() => document.activeElement.getAttribute("aria-label")) === focusedLabel,
        "a focused row keeps the keyboard focus while the list scrolls");
  // A link for an entry the server does not hold: the token API refuses it, and its message stays
  // in the open dialog.
  await page.locator(".rows button[aria-label^='Share']").nth(5).click();
  const inTenDays = new Date(Date.now() + 10 * 86400e3).toISOString().slice(0, 10);
  await page.fill("dialog[open] input[name=expires]", inTenDays);
  await page.click("dialog[open] button[type=submit]");
  await page.waitForSelector("dialog[open] .error:not(:empty)");
  check(true, "a refused link shows the server's message in the dialog: " + await page.textContent("dialog[open] .error"));
  await page.click("dialog[open] button:has-text('Cancel')");
  // Multi-select: two entries chosen, the selection bar counts them, and a refused delete names the entry.
  const picks = page.locator(".rows input[type=checkbox]");
  await picks.nth(5).check();
  await picks.nth(6).check();
  check(await page.textContent(".selection .note") === "2 selected", "two entries are selected");
  await page.screenshot({ path: path.join(shots, "home-big-folder.png") });
  await page.click("text=Delete selected");
  await page.click("dialog[open] button[type=submit]");
  await page.waitForSelector("dialog[open] .error:not(:empty)");
  check(/^entry-\d+\.txt: /.test(await page.textContent("dialog[open] .error")),
        "a refused delete of the selection names the entry: " + await page.textContent("dialog[open] .error"));
  await page.click("dialog[open] button:has-text('Cancel')");
  await page.unroute(base + "/v1/properties/file/big/");

  // Account: sessions, a token shown once, the password.
  await page.click('nav a[data-section="account"]');
  await page.waitForSelector("#view[data-ready=account]");
  check(await page.locator("section[aria-labelledby=sessions-title] tbody tr").count() >= 1, "the session list shows this session");
  await page.fill("#token-form input[name=name]", "backup script");
  await page.click("#token-form button[type=submit]");
  await page.waitForSelector("#new-token");
  const token = await page.textContent("#new-token");
  check(token.length > 20, "a new token is shown in the clear once");
  check((await page.textContent("section[aria-labelledby=tokens-title] tbody")).includes("backup script"), "the token is listed");
  await page.fill("#password-form input[name=password]", "second password");
  await page.fill("#password-form input[name=again]", "other");
  await page.click("#password-form button[type=submit]");
  check((await page.textContent("#password-form .error")) === "The two passwords differ.", "differing passwords are caught before sending");
  await page.fill("#password-form input[name=again]", "second password");
  await page.click("#password-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Password changed.");
  check(true, "the password is changed");
  await page.screenshot({ path: path.join(shots, "home-account.png"), fullPage: true });

  // The session ends on the server while the user types: the write asks for a sign-in and then goes through.
  await page.evaluate(async () => {
    const reply = await fetch("/v1/auth/", { credentials: "same-origin" });
    await fetch("/v1/auth/session/", { method: "DELETE", credentials: "same-origin",
                                       headers: { "X-CSRFToken": reply.headers.get("X-CSRFToken") } });
  });
  await page.fill("#token-form input[name=name]", "typed before the session ended");
  await page.click("#token-form button[type=submit]");
  await signIn(page, "root", "second password");
  await page.waitForFunction(() => document.querySelector("section[aria-labelledby=tokens-title] tbody")
                                     ?.textContent.includes("typed before the session ended"));
  check(true, "an ended session asks for a sign-in and then sends what was typed");

  // Administration: a setting saved with its type, a server failure shown beside it, the log.
  await page.click('nav a[data-section="admin"]');
  await page.waitForSelector("#view[data-ready=admin]");
  // By keyboard, as a person would (Firefox's driver does not clear a number field it fills).
  await page.focus("#setting-MinPasswordLength");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("12");
  await page.click(".setting[data-name=minpasswordlength] button.primary");
  await page.waitForFunction(() => document.getElementById("status").textContent === "MinPasswordLength saved.");
  const saved = await page.evaluate(async () =>
    (await (await fetch("/v1/settings/?" + encodeURIComponent(JSON.stringify({ setting: "MinPasswordLength" })))).json()).data.value);
  check(saved === 12, "a number setting is saved as a number" + (saved === 12 ? "" : ": " + JSON.stringify(saved)));
  await page.fill("#user-form input[name=user]", "ann");
  await page.fill("#user-form input[name=password]", "short");
  await page.click("#user-form button[type=submit]");
  await page.waitForFunction(() => document.querySelector("section[aria-labelledby=users-title] .error")?.textContent !== "");
  check(true, "a refused new user shows the server's message beside the form: " +
        await page.textContent("section[aria-labelledby=users-title] .error"));
  await page.fill("#user-form input[name=password]", "a long enough password");
  await page.click("#user-form button[type=submit]");
  await page.waitForFunction(() => document.querySelector("section[aria-labelledby=users-title] tbody")?.textContent.includes("ann"));
  check(true, "a new user is created and listed");
  await page.click(".setting[data-name=minpasswordlength] button:has-text('Reset')");
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("back to its default"));
  await page.waitForSelector("#setting-MinPasswordLength");
  check(await page.inputValue("#setting-MinPasswordLength") === "8", "reset gives the default back");
  await page.waitForSelector("#log-table tbody tr");
  check(await page.locator("#log-table tbody tr").count() >= 1, "the event log shows entries");
  await page.screenshot({ path: path.join(shots, "home-admin.png"), fullPage: true });

  // Datastores (waits for the datastore API).
  await page.click('nav a[data-section="datastores"]');
  await page.waitForSelector("#view[data-ready=datastores]");
  if (await apiAnswers(page, "/v1/properties/datastore/")) {
    await page.click("text=New datastore");
    await page.fill("dialog[open] input[name=name]", "notes");
    await page.click("dialog[open] button[type=submit]");
    await page.click("#ds-table a:has-text('notes.ds')");
    await page.waitForSelector("#pairs");
    await page.click("text=Add pair");
    await page.fill("dialog[open] input[name=key]", "\"first\"");
    await page.fill("dialog[open] textarea[name=value]", "{not json");
    await page.click("dialog[open] button[type=submit]");
    check((await page.textContent("dialog[open] .error")).startsWith("The value is not valid JSON"), "a value that is not JSON is refused before sending");
    await page.fill("dialog[open] textarea[name=value]", "{\"done\": false}");
    await page.click("dialog[open] button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#pairs tbody")?.textContent.includes("\"first\""));
    check(true, "a pair is stored and listed");

    // Download, drop, and upload the file back: the top folder of datastores went with its last
    // datastore, and the pairs come back with the file.
    await page.click("nav.crumbs a:has-text('Datastores')");
    await page.waitForSelector("#ds-table a[aria-label='Download notes.ds']");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ds-table a[aria-label='Download notes.ds']")]);
    const saved = fs.readFileSync(await download.path());
    check(download.suggestedFilename() === "notes.ds" && saved.length >= 4096, `a datastore downloads as its file (${saved.length} bytes)`);
    await page.click("#ds-table button[aria-label='Drop notes.ds']");
    await page.click("dialog[open] button[type=submit]");
    await page.waitForSelector("#ds-table td:has-text('No datastores yet.')");
    check(await page.locator("#view .error:not(:empty)").count() === 0, "with its last datastore dropped the list is empty, not an error");
    await watchBars(page);
    await page.setInputFiles("#ds-upload-input", [{ name: "notes.ds", mimeType: "application/octet-stream", buffer: saved },
                                                  { name: "bad.ds", mimeType: "application/octet-stream", buffer: Buffer.from("not a datastore") }]);
    await page.waitForSelector("#ds-table a:has-text('notes.ds')");
    await page.waitForSelector(".uploads li:has-text('bad.ds') .error:not(:empty)");
    check((await page.textContent(".uploads li:has-text('bad.ds') .error")) === "Invalid Datastore file",
          "an upload that is no datastore shows the server's refusal beside it");
    check(await page.locator("#ds-table a:has-text('bad.ds')").count() === 0 &&
          await page.evaluate(() => window.barPeaks["Upload of notes.ds"]) === 100, "the datastore's upload bar went to 100% and only it is listed");
    await page.click("#ds-table a:has-text('notes.ds')");
    await page.waitForFunction(() => document.querySelector("#pairs tbody")?.textContent.includes("\"first\""));
    check(true, "the uploaded datastore holds the pairs it was downloaded with");
    check((await page.evaluate(async () => (await (await fetch("/v1/properties/datastore/")).json()).data.map((d) => d.name))).join() === "notes.ds",
          "no placeholder datastore is left");
  } else {
    console.log("skipped: the datastore view waits for the datastore API (/v1/properties/datastore/ answers 404)");
  }
  await page.screenshot({ path: path.join(shots, "home-datastores.png") });
  check(pageErrors.length === 0, "no script errors on the page" + (pageErrors.length ? ": " + pageErrors.join("; ") : ""));
  await Promise.all([page.waitForURL(base + "/"), page.click("#signout")]);
  check(await page.evaluate(async () => (await (await fetch("/v1/auth/")).json()).data.type) !== "session",
        "signing out ends the session and leads to the start page");

  // Phone width in the dark theme: the main flow, signing in and the account page, nothing wider than the screen.
  const small = await openPage(env, { viewport: { width: 390, height: 800 }, isMobile: true, hasTouch: true, colorScheme: "dark" });
  await small.goto(start);
  await signIn(small, "ann", "a long enough password");
  await small.waitForSelector("#view[data-ready=files]");
  check(await small.textContent("#who-name") === "ann" && !(await small.isVisible('nav a[data-section="admin"]')),
        "a user who is no administrator signs in and sees no administration");
  await small.click('nav a[data-section="account"]');
  await small.waitForSelector("#view[data-ready=account]");
  if (await small.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches)) {
    check(await small.evaluate(() => getComputedStyle(document.body).backgroundColor) === "rgb(20, 23, 29)",
          "a dark system theme gives the dark colours");
  } else {
    console.log("skipped: this browser's driver cannot ask for the dark theme");
  }
  const overflow = await small.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, "at phone width the page is no wider than the screen");
  await small.screenshot({ path: path.join(shots, "home-phone.png"), fullPage: true });
});
