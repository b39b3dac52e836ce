// The studio: what every computer of the studio does, read from the cloud
// through the agent: the live feed (copies running anywhere, newest events),
// a search over every drive, and what vanished from the studio's drives.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, el, bytes, ago, plural } = window.plenvik;

  const area = el("section", { class: "block studio-area", id: "studio-area", hidden: true });
  const note = el("p", { class: "note", id: "studio-note", role: "status" });
  const list = el("ul", { class: "studio-list", id: "studio-list" });
  const query = el("input", { type: "search", id: "studio-q", placeholder: "Find a file on any drive of the studio…", "aria-label": "Search the studio", autocomplete: "off", spellcheck: "false" });
  const searchForm = el("form", { id: "studio-search", class: "search-row", hidden: true }, query,
    el("button", { type: "submit" }, "Search"));
  const tabs = el("div", { class: "actions studio-tabs", role: "tablist" });
  let view = "live";

  for (const [key, label] of [["live", "Live"], ["search", "Search"], ["deletions", "Deletions"]]) {
    tabs.append(el("button", { type: "button", role: "tab", id: "studio-tab-" + key, onclick: () => show(key) }, label));
  }
  area.append(el("h2", { text: "Studio" }), tabs, searchForm, note, list);
  const account = document.getElementById("account-area");
  document.querySelector("main").insertBefore(area, account || null);

  function item(title, ...facts) {
    return el("li", { class: "studio-item" }, el("div", { class: "drive-name", text: title }),
      ...facts.filter(Boolean).map((f) => el("p", { class: "facts", text: f })));
  }

  function drawLive(answer) {
    const running = (answer && answer.running) || [];
    const events = (answer && answer.events) || [];
    const items = running.map((j) => {
      const pct = j.total_bytes ? Math.floor((100 * (j.done_bytes || 0)) / j.total_bytes) : 0;
      return item((j.title || j.source_path || "A copy") + " — " + pct + "%",
        [j.machine_name, plural(j.total_files || 0, "file", "files")].filter(Boolean).join(" · "));
    });
    for (const e of events) items.push(item(e.message || e.kind, [e.machine_name, ago(e.at)].filter(Boolean).join(" · ")));
    list.replaceChildren(...items);
    note.textContent = items.length ? "" : "Nothing has happened in the studio yet.";
  }

  function drawSearch(answer) {
    const files = (answer && answer.files) || [];
    list.replaceChildren(...files.map((f) => item(f.name || f.path,
      [f.drive, f.folder].filter(Boolean).join(" · "),
      [bytes(f.size), f.computer ? "on " + f.computer : null, f.mounted ? "connected" : "on the shelf"].filter(Boolean).join(" · "))));
    note.textContent = files.length ? (answer.more ? "Showing the first " + files.length + " files." : "") : "No file of that name on any drive.";
  }

  function drawDeletions(answer) {
    const gone = (answer && answer.deletions) || [];
    list.replaceChildren(...gone.map((d) => item(d.name || d.item || d.folder,
      [d.how, d.drive || d.drive_id, d.folder].filter(Boolean).join(" · "),
      [d.machine_name, ago(d.at), d.files ? plural(d.files, "file", "files") : null].filter(Boolean).join(" · "))));
    note.textContent = gone.length ? "" : "Nothing has vanished from the studio's drives.";
  }

  async function read(what, params) {
    const q = new URLSearchParams(params || {}).toString();
    try {
      return await api("GET", "/api/cloud/" + what + (q ? "?" + q : ""));
    } catch (e) {
      // 409 (not set up) and 502 (the cloud's trouble) come in words already.
      list.replaceChildren();
      note.textContent = e.message === "Cloud not set up"
        ? "The studio's cloud is not set up on this computer yet: sign in under Account."
        : e.message;
      return undefined;
    }
  }

  async function show(key) {
    view = key;
    for (const b of tabs.querySelectorAll("button")) {
      const on = b.id === "studio-tab-" + key;
      b.setAttribute("aria-selected", String(on));
      b.classList.toggle("quiet", !on);
    }
    searchForm.hidden = key !== "search";
    list.replaceChildren();
    note.textContent = key === "search" ? "Type at least two letters of a file name." : "Reading from the cloud…";
    if (key === "live") {
      const answer = await read("live", { limit: 30 });
      if (answer !== undefined && view === "live") drawLive(answer);
    } else if (key === "deletions") {
      const answer = await read("deletions", { limit: 50 });
      if (answer !== undefined && view === "deletions") drawDeletions(answer);
    }
  }

  searchForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    note.textContent = "Searching…";
    const answer = await read("search", { q: query.value.trim() });
    if (answer !== undefined && view === "search") drawSearch(answer);
  });

  // Shown once the account is known; read afresh whenever it changes.
  document.addEventListener("plenvik-account", (event) => {
    area.hidden = false;
    show(event.detail && event.detail.signed_in ? view : "live");
  });
})();
