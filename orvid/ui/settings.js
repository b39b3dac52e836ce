// Settings: the service address, card types, the offload folder, copy
// verification, thumbnails, ignored volumes and this computer's folders.
// Saving sends only what changed and says what it was; a refusal is shown
// in the agent's own words.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, el } = window.plenvik;

  // key, label, kind ("text", "list" (comma separated), "lines" (one per line), "flag"), help
  const FIELDS = [
    ["cloud_url", "Service address", "text", "The studio's Plenvik service, https://…"],
    ["card_types", "Card types", "list", "Folder names for the card kinds, comma separated"],
    ["offload_root_folder", "Offload folder", "text", "The top folder of offloads on each backup drive"],
    ["verify_copies", "Verify every copy by checksum", "flag"],
    ["thumbs_enabled", "Make thumbnails", "flag"],
    ["thumbs_upload", "Send thumbnails to the cloud", "flag"],
    ["ignore_volumes", "Ignored volumes", "lines", "One volume name per line"],
    ["internal_paths", "Folders of this computer to catalogue", "lines", "One folder per line"],
  ];

  const area = el("section", { class: "block settings-area", id: "settings-area" });
  const form = el("form", { id: "settings-form", class: "settings-form", novalidate: true });
  const note = el("p", { class: "note", id: "settings-note", role: "status" });
  const inputs = {};
  let saved = null;

  for (const [key, label, kind, help] of FIELDS) {
    let input;
    if (kind === "flag") {
      input = el("input", { type: "checkbox", name: key, id: "setting-" + key });
      form.append(el("label", { class: "field flag" }, input, el("span", { text: label })));
    } else {
      input = kind === "lines"
        ? el("textarea", { name: key, id: "setting-" + key, rows: 3, spellcheck: "false" })
        : el("input", { type: "text", name: key, id: "setting-" + key, spellcheck: "false", autocomplete: "off" });
      form.append(el("label", { class: "field" + (kind === "lines" ? " wide" : "") },
        el("span", { class: "label", text: label }), input, help ? el("span", { class: "hint", text: help }) : null));
    }
    inputs[key] = { input, kind, label };
  }
  form.append(el("div", { class: "actions wide" }, el("button", { type: "submit", id: "settings-save" }, "Save settings"), note));
  area.append(el("h2", { text: "Settings" }), form);
  document.querySelector("main").append(area);

  function shown(value, kind) {
    if (kind === "flag") return !!value;
    if (kind === "list") return (Array.isArray(value) ? value : []).join(", ");
    if (kind === "lines") return (Array.isArray(value) ? value : []).join("\n");
    return typeof value === "string" ? value : "";
  }

  function read(key) {
    const { input, kind } = inputs[key];
    if (kind === "flag") return input.checked;
    if (kind === "list") return input.value.split(",").map((s) => s.trim()).filter((s) => s !== "");
    if (kind === "lines") return input.value.split("\n").map((s) => s.trim()).filter((s) => s !== "");
    return input.value.trim();
  }

  function fill(settings) {
    saved = settings;
    for (const [key, { input, kind }] of Object.entries(inputs)) {
      if (kind === "flag") input.checked = shown(settings[key], kind);
      else input.value = shown(settings[key], kind);
    }
  }

  async function load() {
    try {
      fill(await api("GET", "/api/settings"));
    } catch (e) {
      note.textContent = "Could not read the settings: " + e.message;
    }
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!saved) return;
    const changes = {};
    for (const key of Object.keys(inputs)) {
      const value = read(key);
      if (JSON.stringify(value) !== JSON.stringify(saved[key])) changes[key] = value;
    }
    const names = Object.keys(changes).map((k) => inputs[k].label.toLowerCase());
    note.classList.remove("refused");
    if (!names.length) {
      note.textContent = "Nothing changed.";
      return;
    }
    const button = document.getElementById("settings-save");
    button.disabled = true;
    try {
      await api("POST", "/api/settings", changes);
      note.textContent = "Saved: " + names.join(", ") + ".";
      await load();
    } catch (e) {
      note.textContent = e.message;
      note.classList.add("refused");
    } finally {
      button.disabled = false;
    }
  });

  window.plenvik.reloadSettings = load;
  load();
})();
