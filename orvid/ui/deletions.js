// The panel's deletions view: what vanished from the drives, newest first -
// what, where, how, when, where it lies in the Trash, and whether it was put
// back or the Trash emptied. Refreshed every few status polls.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, onStatus, el, bytes } = window.plenvik;
  const main = document.querySelector("main");
  if (!main) return;

  const EVERY_POLLS = 4;
  const list = el("ul", { class: "deletions", id: "deletions" });
  const empty = el("p", { class: "empty", id: "no-deletions", text: "Nothing has gone missing from the drives." });
  main.append(el("section", { class: "block", id: "deletions-block" }, el("h2", { text: "Deleted and moved" }), list, empty));

  function when(iso) {
    const t = Date.parse(iso);
    return Number.isNaN(t) ? iso || "" : new Date(t).toLocaleString();
  }

  // The Trash words are reworded for Windows by the agent.
  function how(d) {
    if (d.how === "trash") return "Moved to the Trash";
    if (d.how === "moved") return "Moved to " + (d.moved_to || "another drive");
    if (d.how === "missing") return "Missing at the last scan";
    return "Deleted for good";
  }

  function fate(d) {
    if (d.restored_at) return el("span", { class: "kind restored", text: "Put back " + when(d.restored_at) });
    if (d.emptied_at) return el("span", { class: "kind emptied", text: "Trash emptied " + when(d.emptied_at) });
    return null;
  }

  function item(d) {
    const what = d.item === "folder" ? d.name + " (folder, " + d.files + " files)" : d.name;
    const where = (d.drive_label || d.drive_id) + (d.folder ? " · " + d.folder : "");
    return el("li", { class: "deletion how-" + d.how, "data-id": String(d.id) },
      el("div", { class: "drive-head" }, el("span", { class: "drive-name", text: what }),
        el("span", { class: "kind", text: how(d) }), fate(d)),
      el("p", { class: "facts", text: where + " · " + bytes(d.bytes) + " · " + when(d.at) }),
      d.trash_path ? el("p", { class: "facts trash-path", text: d.trash_path }) : null);
  }

  let polls = 0, key = "";
  async function load() {
    let rows;
    try {
      rows = await api("GET", "/api/deletions?limit=100");
    } catch (e) {
      return;
    }
    // Redraw only when something changed, so a selection in the list survives.
    const now = JSON.stringify(rows);
    if (now === key) return;
    key = now;
    list.replaceChildren(...rows.map(item));
    empty.hidden = rows.length > 0;
  }

  onStatus((s) => {
    if (s.starting) return;
    if (polls++ % EVERY_POLLS === 0) load();
  });
})();
