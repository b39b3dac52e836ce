// The catalogue: search over every drive as you type, every drive ever seen
// (label, location and notes edited in place, remove and restore), a drive
// opened folder by folder with how many drives hold each thing, the copy
// history with each job's files, and the activity feed.
(function () {
  "use strict";

  const area = document.getElementById("catalogue-area");
  if (!area || !window.plenvik) return;
  const { api, onStatus, el, bytes, ago, driveName, plural } = window.plenvik;

  const SEARCH_DELAY_MS = 150;
  const BROWSE_MAX = 20000;

  const state = {
    tab: "drives",
    drives: [],
    driveKey: "",
    open: null, // {id, name, prefix}
    removed: [], // {id, name} removed from this panel, for restore
    searchSeq: 0,
    polls: 0,
  };

  // --- layout (built once) ---
  const search = el("input", {
    type: "search", id: "catalogue-search", placeholder: "Find a file on any drive…",
    "aria-label": "Search the catalogue", autocomplete: "off", spellcheck: "false",
  });
  const searchNote = el("p", { class: "note", id: "search-note", role: "status" });
  const results = el("ul", { class: "results", id: "search-results", hidden: true });
  const tabs = el("div", { class: "actions catalogue-tabs", role: "tablist" });
  const panes = {
    drives: el("section", { id: "catalogue-drives" }),
    history: el("section", { id: "catalogue-history", hidden: true }),
    activity: el("section", { id: "catalogue-activity", hidden: true }),
  };
  const driveList = el("ul", { class: "cat-drives", id: "catalogue-drive-list" });
  const removedList = el("ul", { class: "cat-removed", id: "removed-drives" });
  const browser = el("div", { class: "browser", id: "drive-browser", hidden: true });
  panes.drives.append(driveList, removedList, browser);
  panes.history.append(el("ul", { class: "cat-jobs", id: "history-list" }));
  panes.activity.append(el("ul", { class: "feed", id: "feed-list" }));

  function tabButton(tab, label) {
    return el("button", { type: "button", role: "tab", id: "tab-" + tab, onclick: () => showTab(tab) }, label);
  }
  tabs.append(tabButton("drives", "All drives"), tabButton("history", "Copy history"), tabButton("activity", "Activity"));
  area.append(
    el("h2", { text: "Catalogue" }),
    el("div", { class: "search-row" }, search, searchNote),
    results, tabs, panes.drives, panes.history, panes.activity,
  );

  function showTab(tab) {
    state.tab = tab;
    for (const [name, pane] of Object.entries(panes)) {
      pane.hidden = name !== tab;
      document.getElementById("tab-" + name).setAttribute("aria-selected", String(name === tab));
    }
    if (tab === "history") loadHistory();
    if (tab === "activity") loadFeed();
  }

  function when(iso) {
    if (!iso) return "";
    const t = Date.parse(iso);
    return Number.isNaN(t) ? iso : new Date(t).toLocaleString();
  }

  // A count of copies as the studio reads it: one copy is a risk.
  function copiesBadge(n) {
    return n <= 1 ? el("span", { class: "copy-count only-copy", text: "Only copy" })
      : el("span", { class: "copy-count", text: n + " copies" });
  }

  // --- search ---
  let searchTimer = null;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(runSearch, SEARCH_DELAY_MS);
  });

  async function runSearch() {
    const q = search.value.trim();
    const seq = ++state.searchSeq;
    if ([...q].length < 2) {
      results.hidden = true;
      searchNote.textContent = q ? "Type at least two characters." : "";
      return;
    }
    let hits;
    try {
      hits = await api("GET", "/api/search?q=" + encodeURIComponent(q));
    } catch (e) {
      if (seq === state.searchSeq) searchNote.textContent = e.message;
      return;
    }
    if (seq !== state.searchSeq) return; // a newer query has been typed meanwhile
    searchNote.textContent = hits.length === 0 ? "No file matches." : hits.length >= 300 ? "The 300 newest matches." : plural(hits.length, "match", "matches");
    results.replaceChildren(...hits.map(resultItem));
    results.hidden = hits.length === 0;
  }

  function resultItem(h) {
    const where = h.mounted ? "connected" : h.location ? "on the shelf · " + h.location : "not connected";
    return el("li", { class: "result" + (h.copies <= 1 ? " risk" : ""), "data-path": h.path },
      el("div", { class: "drive-head" }, el("span", { class: "file-name", text: h.name }), copiesBadge(h.copies)),
      el("p", { class: "facts", text: (h.drive_label || h.drive_id) + " (" + where + ") · " + h.path }),
      el("p", { class: "facts", text: bytes(h.size) + (h.mtime ? " · " + new Date(h.mtime * 1000).toLocaleDateString() : "") }));
  }

  // --- drives ---
  async function loadDrives() {
    let list;
    try {
      list = await api("GET", "/api/drives");
    } catch (e) {
      return;
    }
    state.drives = list;
    drawDrives();
  }

  function drawDrives() {
    const key = state.drives.map((d) => d.id).join(",");
    if (key !== state.driveKey) {
      state.driveKey = key;
      driveList.replaceChildren(...state.drives.map(driveItem));
    } else {
      for (const d of state.drives) refreshDrive(d);
    }
    drawRemoved();
  }

  function field(d, key, caption) {
    const input = el("input", { type: "text", class: "inline", "data-field": key, "aria-label": caption + " of " + driveName(d), placeholder: caption });
    input.value = d[key] || "";
    input.addEventListener("change", () => saveInfo(d.id));
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") input.blur(); });
    return el("label", { class: "field" }, el("span", { class: "label", text: caption }), input);
  }

  function kindText(d) {
    return d.kind === "internal" ? "This Mac" : d.mounted ? "Connected" : "On the shelf";
  }

  function facts(d) {
    return plural(d.file_count || 0, "file", "files") + " · " + bytes(d.used_bytes || 0) + " · indexed " + ago(d.last_indexed) +
      (d.volume_name && d.label ? " · volume " + d.volume_name : "");
  }

  function driveItem(d) {
    const li = el("li", { class: "cat-drive" + (d.mounted ? " mounted" : ""), "data-id": d.id },
      el("div", { class: "drive-head" },
        el("span", { class: "drive-name", text: driveName(d) }),
        el("span", { class: "kind", text: kindText(d) })),
      el("p", { class: "facts", text: facts(d) }),
      el("div", { class: "info-grid" }, field(d, "label", "Label"), field(d, "location", "Location"), field(d, "notes", "Notes")),
      el("div", { class: "actions" },
        el("button", { type: "button", class: "open", onclick: () => openDrive(current(d.id), "") }, "Open"),
        d.kind === "internal" ? null : el("button", { type: "button", class: "remove secondary", onclick: () => askRemove(current(d.id)) }, "Remove…"),
        el("span", { class: "note", role: "status" })),
      el("div", { class: "remove-flow", hidden: true }));
    return li;
  }

  // The drive as last read (its label may have changed since its card was drawn).
  function current(id) {
    return state.drives.find((d) => d.id === id) || { id };
  }

  function itemOf(id) {
    return driveList.querySelector(`li.cat-drive[data-id="${CSS.escape(id)}"]`);
  }

  // Keeps what the user is typing; updates the rest.
  function refreshDrive(d) {
    const li = itemOf(d.id);
    if (!li) return;
    li.classList.toggle("mounted", !!d.mounted);
    li.querySelector(".drive-name").textContent = driveName(d);
    li.querySelector(".kind").textContent = kindText(d);
    li.querySelector(".facts").textContent = facts(d);
    for (const input of li.querySelectorAll("input.inline")) {
      if (document.activeElement !== input) input.value = d[input.dataset.field] || "";
    }
  }

  async function saveInfo(id) {
    const li = itemOf(id);
    const body = {};
    for (const input of li.querySelectorAll("input.inline")) body[input.dataset.field] = input.value.trim();
    const note = li.querySelector(".actions .note");
    try {
      await api("POST", "/api/drive/" + encodeURIComponent(id), body);
      note.textContent = "Saved.";
      loadDrives();
    } catch (e) {
      note.textContent = e.message;
    }
  }

  // Removal asks twice: first whether, then for the drive's name typed out.
  function askRemove(d) {
    const flow = itemOf(d.id).querySelector(".remove-flow");
    flow.hidden = false;
    flow.replaceChildren(
      el("p", { text: "Remove '" + driveName(d) + "' from the catalogue? Its " + plural(d.file_count || 0, "file", "files") +
        " are forgotten on this Mac and in the cloud, and it is left alone when plugged in again. Nothing on the drive is changed." }),
      el("div", { class: "actions" },
        el("button", { type: "button", class: "danger", onclick: () => askName(d, flow) }, "Yes, remove it"),
        el("button", { type: "button", class: "secondary", onclick: () => { flow.hidden = true; } }, "Keep it")));
  }

  function askName(d, flow) {
    const typed = el("input", { type: "text", class: "confirm-name", "aria-label": "Drive name to confirm", autocomplete: "off" });
    const said = el("p", { class: "problem error", role: "alert", hidden: true });
    const go = el("button", { type: "button", class: "danger confirm-remove" }, "Remove drive");
    go.addEventListener("click", async () => {
      go.disabled = true;
      try {
        const answer = await api("POST", "/api/drive/" + encodeURIComponent(d.id) + "/remove", { confirm: typed.value });
        state.removed.push({ id: d.id, name: answer.name || driveName(d), files: answer.files });
        if (state.open && state.open.id === d.id) closeDrive();
        loadDrives();
      } catch (e) {
        said.textContent = e.message;
        said.hidden = false;
        go.disabled = false;
      }
    });
    flow.replaceChildren(
      el("label", { class: "field" }, el("span", { class: "label", text: "Type the drive's name (" + driveName(d) + ") to confirm" }), typed),
      said,
      el("div", { class: "actions" }, go, el("button", { type: "button", class: "secondary", onclick: () => { flow.hidden = true; } }, "Cancel")));
    typed.focus();
  }

  function drawRemoved() {
    removedList.replaceChildren(...state.removed.map((r) => {
      const note = el("span", { class: "note", role: "status" });
      const restore = el("button", { type: "button", class: "restore secondary" }, "Restore");
      restore.addEventListener("click", async () => {
        restore.disabled = true;
        try {
          await api("POST", "/api/drive/" + encodeURIComponent(r.id) + "/restore");
          state.removed = state.removed.filter((x) => x.id !== r.id);
          note.textContent = "Restored: it is catalogued again the next time it is plugged in.";
          restore.remove();
        } catch (e) {
          note.textContent = e.message;
          restore.disabled = false;
        }
      });
      return el("li", { class: "removed", "data-id": r.id },
        el("span", { text: "'" + r.name + "' was removed (" + plural(r.files || 0, "file", "files") + " forgotten)." }), restore, note);
    }));
  }

  // --- a drive, folder by folder ---
  function openDrive(d, prefix) {
    state.open = { id: d.id, name: driveName(d), prefix };
    driveList.hidden = true;
    removedList.hidden = true;
    browser.hidden = false;
    loadFolder();
  }

  function closeDrive() {
    state.open = null;
    browser.hidden = true;
    driveList.hidden = false;
    removedList.hidden = false;
  }

  function crumbs() {
    const o = state.open;
    const parts = o.prefix ? o.prefix.split("/") : [];
    const nav = el("nav", { class: "crumbs", "aria-label": "Folder path" },
      el("button", { type: "button", class: "back secondary", onclick: closeDrive }, "← All drives"),
      el("button", { type: "button", class: "crumb", onclick: () => go("") }, o.name));
    parts.forEach((p, i) => nav.append(" / ", el("button", { type: "button", class: "crumb", onclick: () => go(parts.slice(0, i + 1).join("/")) }, p)));
    return nav;
  }

  function go(prefix) {
    state.open.prefix = prefix;
    loadFolder();
  }

  async function loadFolder() {
    const o = state.open;
    browser.replaceChildren(crumbs(), el("p", { class: "note", text: "Loading…" }));
    let entries;
    try {
      entries = await api("GET", "/api/drive/" + encodeURIComponent(o.id) + "/browse?prefix=" + encodeURIComponent(o.prefix));
    } catch (e) {
      browser.replaceChildren(crumbs(), el("p", { class: "problem error", text: e.message }));
      return;
    }
    if (state.open !== o) return;
    const list = el("ul", { class: "entries", id: "browse-list" }, ...entries.map(entryItem));
    const kids = [crumbs(), list];
    if (entries.length === 0) kids.push(el("p", { class: "empty", text: "Nothing catalogued here." }));
    if (entries.length >= BROWSE_MAX) kids.push(el("p", { class: "note", text: "Showing the first 20,000 entries." }));
    browser.replaceChildren(...kids);
  }

  function folderCopies(e) {
    const others = e.copies - 1;
    const text = others > 0 ? "also on " + plural(others, "other drive", "other drives") : "only on this drive";
    return el("span", { class: "copy-count" + (others > 0 ? "" : " only-copy") },
      text + (e.partial ? " · partly on " + plural(e.partial, "more", "more") : ""));
  }

  function entryItem(e) {
    const o = state.open;
    const size = plural(e.files, "file", "files") + " · " + bytes(e.bytes);
    if (e.is_folder) {
      const path = o.prefix ? o.prefix + "/" + e.name : e.name;
      return el("li", { class: "entry folder", "data-name": e.name },
        el("button", { type: "button", class: "entry-name", onclick: () => go(path) }, "📁 " + e.name),
        el("span", { class: "facts", text: size }), folderCopies(e));
    }
    return el("li", { class: "entry file" + (e.copies <= 1 ? " risk" : ""), "data-name": e.name },
      el("span", { class: "entry-name", text: e.name }),
      el("span", { class: "facts", text: bytes(e.bytes) + (e.newest ? " · " + new Date(e.newest * 1000).toLocaleDateString() : "") }),
      copiesBadge(e.copies));
  }

  // --- copy history ---
  async function loadHistory() {
    let jobs;
    try {
      jobs = await api("GET", "/api/jobs?limit=50");
    } catch (e) {
      return;
    }
    const list = document.getElementById("history-list");
    list.replaceChildren(...jobs.map(jobItem));
    if (jobs.length === 0) list.append(el("li", { class: "empty", text: "No copies yet." }));
  }

  function jobItem(j) {
    const items = el("ul", { class: "items", hidden: true });
    const toggle = el("button", { type: "button", class: "show-items secondary" }, "Show files");
    toggle.addEventListener("click", async () => {
      if (!items.hidden) {
        items.hidden = true;
        toggle.textContent = "Show files";
        return;
      }
      try {
        const rows = await api("GET", "/api/job/" + encodeURIComponent(j.id) + "/items");
        items.replaceChildren(...rows.map((r) => el("li", { class: "item" },
          el("span", { class: "entry-name", text: r.dest || r.src }),
          el("span", { class: "facts", text: bytes(r.size) + " · " + (r.status || "") + " · from " + r.src }))));
        if (rows.length === 0) items.append(el("li", { class: "empty", text: "No files recorded." }));
      } catch (e) {
        items.replaceChildren(el("li", { class: "problem error", text: e.message }));
      }
      items.hidden = false;
      toggle.textContent = "Hide files";
    });
    const shown = j.status === "done" ? (j.verified ? "Done · verified" : "Done") : j.status.charAt(0).toUpperCase() + j.status.slice(1);
    return el("li", { class: "job", "data-job": j.id, "data-status": j.status },
      el("div", { class: "drive-head" }, el("span", { class: "drive-name", text: j.title || j.id }), el("span", { class: "kind", text: shown })),
      el("p", { class: "facts", text: when(j.started_at) + " · " + plural(j.total_files || 0, "file", "files") + " · " + bytes(j.total_bytes || 0) +
        ((j.dest_paths || []).length ? " → " + j.dest_paths.join(", ") : "") }),
      j.error ? el("p", { class: j.status === "done" ? "problem" : "problem error", text: j.error }) : null,
      el("div", { class: "actions" }, toggle), items);
  }

  // --- activity ---
  async function loadFeed() {
    let lines;
    try {
      lines = await api("GET", "/api/events?limit=100");
    } catch (e) {
      return;
    }
    document.getElementById("feed-list").replaceChildren(...lines.map((l) =>
      el("li", { class: "feed-line " + (l.kind || ""), "data-kind": l.kind }, el("time", { text: when(l.at) }), el("span", { text: l.message }))));
  }

  // The lists follow the agent: drives at every status change, the open tab now and then.
  onStatus((s) => {
    if (s.starting) return;
    state.polls++;
    const key = (s.volumes || []).map((v) => v.id + ":" + v.file_count + ":" + v.last_indexed).join(",");
    if (key !== state.statusKey || state.polls % 10 === 1) {
      state.statusKey = key;
      loadDrives();
      if (state.tab === "activity") loadFeed();
    }
  });

  showTab("drives");
})();
