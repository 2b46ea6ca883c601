// Small DOM helpers. Server text only ever reaches the page as text (textContent), never as markup.

// h("button", { class: "x", onclick: fn }, "label", child): children are nodes or text.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on")) el.addEventListener(name.slice(2), value);
    else if (name === "class") el.className = value;
    else if (value === true) el.setAttribute(name, "");
    else el.setAttribute(name, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el, ...children) {
  el.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return el;
}

export function formatSize(bytes) {
  if (bytes === undefined || bytes === null) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let n = bytes, i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + " " + units[i];
}

// "2026-12-22 13:05" in this browser's zone. Written by hand: the browser's first date formatter
// takes tens of milliseconds to make, which would delay the first view of every page.
export function formatDate(text) {
  if (!text) return "";
  const d = new Date(text);
  if (isNaN(d)) return text;
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function say(text) {
  const status = document.getElementById("status");
  status.textContent = text;
}

// The message of a failure, shown in `place` (an element with role=alert is announced).
export function showError(place, err) {
  place.textContent = err && err.message ? err.message : String(err);
  place.hidden = false;
}

export function errorLine() {
  return h("p", { class: "error", role: "alert" });
}

// A modal dialog with a form. `fields`: [{ name, label, value, type, required, options }] (options:
// [value, text] pairs of a "select"). `run(values)` does
// the work; a thrown error is shown inside the dialog, which stays open, so nothing typed is lost.
// Resolves with run's result, or null when cancelled.
export function formDialog({ title, text, fields = [], confirm = "OK", danger = false, run }) {
  return new Promise((resolve) => {
    const error = errorLine();
    const inputs = fields.map((f) => {
      const input = f.type === "textarea"
        ? h("textarea", { name: f.name, rows: 8, required: f.required, spellcheck: "false" })
        : f.type === "select"
          ? h("select", { name: f.name }, f.options.map(([value, text]) => h("option", { value }, text)))
          : h("input", { name: f.name, type: f.type || "text", required: f.required, autocomplete: "off" });
      input.value = f.value ?? "";
      return h("label", {}, f.label, input);
    });
    const form = h("form", { method: "dialog" },
      h("h2", {}, title), text ? h("p", {}, text) : null, inputs, error,
      h("div", { class: "actions" },
        h("button", { type: "button", value: "cancel", onclick: () => { dialog.close(); } }, "Cancel"),
        h("button", { type: "submit", class: danger ? "danger" : "primary" }, confirm)));
    const dialog = h("dialog", { "aria-label": title }, form);
    let result = null;
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      error.textContent = "";
      const values = Object.fromEntries(fields.map((f) => [f.name, form.elements[f.name].value]));
      const button = form.querySelector("button[type=submit]");
      button.disabled = true;
      try {
        result = await run(values);
        if (result === undefined) result = true;
        dialog.close();
      } catch (err) {
        showError(error, err);
      } finally {
        button.disabled = false;
      }
    });
    dialog.addEventListener("close", () => { dialog.remove(); resolve(result); });
    document.body.append(dialog);
    dialog.showModal();
  });
}
