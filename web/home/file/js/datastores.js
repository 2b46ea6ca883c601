// Datastores: the list, create, upload (with progress), download, drop, and one datastore's pairs
// with a key range, a regular expression, order and paging; a value is edited as JSON and checked
// before it is sent.
import { api, withInput, upload, ApiError } from "./api.js";
import { h, clear, formDialog, errorLine, showError, say } from "./ui.js";

const PAGE = 50;
// Kept across renders of the list, so an upload still running stays in sight when another ends.
const runningUploads = h("ul", { class: "uploads", "aria-label": "Datastore uploads" });

function dsUrl(path) {
  return "/v1/datastore/" + path.split("/").map(encodeURIComponent).join("/");
}

function checkJson(text, what) {
  try {
    JSON.parse(text);
  } catch (err) {
    throw new Error(`The ${what} is not valid JSON: ${err.message}`);
  }
  return text.trim();
}

export async function showDatastores(view, path) {
  if (path && !path.endsWith("/")) return showDatastore(view, path);
  const error = errorLine();
  const body = h("tbody");
  const reload = () => showDatastores(view, path);
  const create = h("button", { type: "button", class: "primary", onclick: () => formDialog({
    title: "New datastore", fields: [{ name: "name", label: "Name (ends in .ds)", value: "notes.ds", required: true }], confirm: "Create",
    run: async ({ name }) => {
      const file = name.endsWith(".ds") ? name : name + ".ds";
      await api("POST", dsUrl(path + file));
      say(`Datastore ${file} created.`);
      await reload();
    } }) }, "New datastore");
  const picker = h("input", { type: "file", multiple: true, hidden: true, id: "ds-upload-input", accept: ".ds" });
  const uploads = runningUploads;
  picker.addEventListener("change", () => {
    const files = [...picker.files];
    picker.value = "";
    for (const f of files) uploadDatastore(path, f, uploads, reload);
  });
  const send = h("button", { type: "button", onclick: () => picker.click() }, "Upload");
  clear(view, h("h1", {}, "Datastores"), h("div", { class: "toolbar" }, create, send, picker),
    h("p", { class: "hint" }, "An uploaded datastore keeps its pairs when it goes back to the folder and name it was downloaded from."),
    uploads, error,
    h("div", { class: "table-wrap" }, h("table", { id: "ds-table" }, h("thead", {}, h("tr", {}, h("th", {}, "Name"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body)));
  let list = [];
  try {
    list = (await api("GET", "/v1/properties/" + dsUrl(path).slice("/v1/".length))).data || [];
  } catch (err) {
    // The top folder of datastores exists only while it holds one: its absence is an empty list.
    if (path || !(err instanceof ApiError) || err.status !== 404) showError(error, err);
  }
  for (const d of list) {
    const target = path + d.name + (d.isDir ? "/" : "");
    const drop = d.isDir ? null : h("button", { type: "button", class: "danger", "aria-label": "Drop " + d.name, onclick: () => formDialog({
      title: `Drop ${d.name}?`, text: "Every key and value in it is deleted.", confirm: "Drop", danger: true,
      run: async () => { await api("DELETE", dsUrl(target)); say(`${d.name} dropped.`); await reload(); } }) }, "Drop");
    const download = d.isDir ? null : h("a", { class: "button", href: dsUrl(target), download: d.name, "aria-label": "Download " + d.name }, "Download");
    body.append(h("tr", {}, h("td", {}, h("a", { href: "#datastores/" + target }, d.name + (d.isDir ? "/" : ""))), h("td", { class: "actions" }, download, drop)));
  }
  if (list.length === 0) body.append(h("tr", {}, h("td", { colspan: 2 }, "No datastores yet.")));
}

// One datastore file uploaded into the folder `path`, with a bar, a cancel button and the server's
// answer beside it (an invalid file is refused and removed by the server).
function uploadDatastore(path, file, list, done) {
  const bar = h("progress", { max: 100, value: 0, "aria-label": "Upload of " + file.name });
  const note = h("span", { class: "note" }, "0%");
  const cancel = h("button", { type: "button", "aria-label": "Cancel upload of " + file.name }, "Cancel");
  const item = h("li", {}, h("span", { class: "name" }, file.name), bar, note, cancel);
  list.append(item);
  const progress = (sent, total) => {
    const pct = total ? Math.round((sent / total) * 100) : 0;
    bar.value = pct;
    note.textContent = pct + "%";
  };
  const attempt = () => {
    const job = upload(dsUrl(path), file, progress);
    cancel.onclick = () => job.cancel();
    return job.promise;
  };
  (async () => {
    try {
      await attempt();
      item.remove();
      say(`${file.name} uploaded.`);
      await done();
    } catch (err) {
      cancel.remove();
      note.className = "error";
      note.setAttribute("role", "alert");
      note.textContent = err.message || String(err);
      item.append(h("button", { type: "button", onclick: () => item.remove() }, "Dismiss"));
    }
  })();
}

async function showDatastore(view, path, query = { from: "", to: "", regexp: "", order: "asc", skip: 0 }) {
  const url = dsUrl(path);
  const error = errorLine();
  const form = h("form", { class: "inline-form", id: "query-form" },
    h("label", {}, "From key (JSON)", h("input", { name: "from", value: query.from, placeholder: "\"a\"" })),
    h("label", {}, "To key (JSON)", h("input", { name: "to", value: query.to })),
    h("label", {}, "Keys matching", h("input", { name: "regexp", value: query.regexp, placeholder: "regular expression" })),
    h("label", {}, "Order", h("select", { name: "order" }, h("option", { value: "asc" }, "ascending"), h("option", { value: "dsc" }, "descending"))),
    h("button", { type: "submit" }, "Show"));
  form.order.value = query.order;
  const prev = h("button", { type: "button", disabled: query.skip === 0 }, "Previous");
  const next = h("button", { type: "button" }, "Next");
  const count = h("span", { class: "note" });
  const body = h("tbody");
  const add = h("button", { type: "button", class: "primary", onclick: () => edit(url, null, "", () => showDatastore(view, path, query)) }, "Add pair");
  clear(view, h("nav", { class: "crumbs", "aria-label": "Datastore path" }, h("a", { href: "#datastores/" }, "Datastores"), " / ", h("span", { "aria-current": "page" }, path)),
    h("h1", {}, path.split("/").pop()), form, h("div", { class: "toolbar" }, add, prev, next, count), error,
    h("div", { class: "table-wrap" }, h("table", { id: "pairs" }, h("thead", {}, h("tr", {}, h("th", {}, "Key"), h("th", {}, "Value"), h("th", {}, h("span", { class: "sr" }, "Actions")))), body)));
  const again = (q) => showDatastore(view, path, q);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    again({ from: form.from.value, to: form.to.value, regexp: form.regexp.value, order: form.order.value, skip: 0 });
  });
  prev.addEventListener("click", () => again({ ...query, skip: Math.max(0, query.skip - PAGE) }));
  next.addEventListener("click", () => again({ ...query, skip: query.skip + PAGE }));
  try {
    const iter = { skip: query.skip, limit: PAGE, order: query.order };
    if (query.from) iter.from = JSON.parse(checkJson(query.from, "from key"));
    if (query.to) iter.to = JSON.parse(checkJson(query.to, "to key"));
    if (query.regexp) iter.regexp = query.regexp;
    const [pairs, total] = await Promise.all([
      api("GET", withInput(url, { iter })),
      api("GET", withInput(url, { count: true, iter: { ...iter, skip: 0, limit: 0 } })),
    ]);
    const list = pairs.data || [];
    next.disabled = list.length < PAGE;
    count.textContent = `${total.data} pairs`;
    for (const p of list) {
      const keyText = JSON.stringify(p.key);
      const valueText = JSON.stringify(p.value, null, 2);
      body.append(h("tr", {}, h("td", {}, h("code", {}, keyText)), h("td", {}, h("pre", { class: "value" }, valueText)),
        h("td", { class: "actions" },
          h("button", { type: "button", "aria-label": "Edit " + keyText, onclick: () => edit(url, p.key, valueText, () => again(query)) }, "Edit"),
          h("button", { type: "button", class: "danger", "aria-label": "Delete " + keyText, onclick: () => formDialog({
            title: `Delete key ${keyText}?`, confirm: "Delete", danger: true,
            run: async () => { await api("DELETE", url, { json: { key: p.key } }); say("Key deleted."); await again(query); } }) }, "Delete"))));
    }
    if (list.length === 0) body.append(h("tr", {}, h("td", { colspan: 3 }, "No pairs.")));
  } catch (err) { showError(error, err); }
}

// A key of null is a new pair: its key is asked for too. The text of both is checked as JSON first.
function edit(url, key, valueText, done) {
  const fields = [];
  if (key === null) fields.push({ name: "key", label: "Key (JSON)", required: true, value: "\"\"" });
  fields.push({ name: "value", label: "Value (JSON)", type: "textarea", required: true, value: valueText || "{}" });
  return formDialog({
    title: key === null ? "Add pair" : `Edit ${JSON.stringify(key)}`, fields, confirm: "Save",
    run: async (values) => {
      const keyText = key === null ? checkJson(values.key, "key") : JSON.stringify(key);
      const value = checkJson(values.value, "value");
      await api("PUT", url, { json: `{"key":${keyText},"value":${value}}` });
      say("Saved.");
      await done();
    },
  });
}
