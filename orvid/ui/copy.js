// The panel's copy and offload screens: drawn into #copy-area through window.plenvik.
// Offload a camera card onto backup drives, copy folders with the folder
// picker, follow running copies (cancel) and see finished ones (retry).
(function () {
  "use strict";

  const area = document.getElementById("copy-area");
  if (!area || !window.plenvik) return;
  const { api, onStatus, el, bytes, driveName } = window.plenvik;

  // A path for a query string. A name that is not UTF-8 reaches the panel with
  // each of its odd bytes as a character U+DC80-U+DCFF: those go back as the
  // bytes themselves, so the agent gets the name it handed out.
  function queryPath(p) {
    let out = "";
    for (const ch of p) {
      const c = ch.codePointAt(0);
      out += c >= 0xdc80 && c <= 0xdcff ? "%" + (c - 0xdc00).toString(16).toUpperCase() : encodeURIComponent(ch);
    }
    return out;
  }

  // A form control with its caption; the caption labels the control.
  function field(caption, control) {
    return el("label", { class: "field" }, el("span", { class: "label", text: caption }), control);
  }

  // The names of the card-type codes the studio ships with; a code of the
  // studio's own shows as it is.
  const CARD_TYPE_NAMES = {
    CV: "Main camera, video",
    CP: "Main camera, photo",
    TV: "Second camera, video",
    TP: "Second camera, photo",
  };
  function cardTypeLabel(code) {
    return CARD_TYPE_NAMES[code] ? code + " — " + CARD_TYPE_NAMES[code] : code;
  }

  const state = {
    tab: "offload",
    status: null,
    offload: { card: "", dests: new Set(), date: "", couple: "", type: "" },
    copy: { sources: [], dests: [], title: "", browse: null },
    jobsKey: "",
    finished: [],
  };

  // --- layout (built once; parts are redrawn as data comes in) ---
  const tabs = el("div", { class: "actions copy-tabs" });
  const offloadPane = el("section", { class: "block", id: "offload-screen" });
  const copyPane = el("section", { class: "block", id: "copy-screen", hidden: true });
  const runningPane = el("section", { class: "block", id: "copy-running", hidden: true },
    el("h2", { text: "Copies in progress" }), el("ul", { class: "copies", id: "copy-running-list" }));
  const donePane = el("section", { class: "block", id: "copy-finished", hidden: true },
    el("h2", { text: "Recent copies" }), el("ul", { class: "copies", id: "copy-finished-list" }));

  function tabButton(id, label, tab) {
    return el("button", { type: "button", id, onclick: () => { state.tab = tab; drawTabs(); } }, label);
  }
  tabs.append(tabButton("tab-offload", "Offload a card", "offload"), tabButton("tab-copy", "Copy folders", "copy"));
  area.append(tabs, offloadPane, copyPane, runningPane, donePane);

  function drawTabs() {
    offloadPane.hidden = state.tab !== "offload";
    copyPane.hidden = state.tab !== "copy";
    document.getElementById("tab-offload").disabled = state.tab === "offload";
    document.getElementById("tab-copy").disabled = state.tab === "copy";
    if (state.tab === "copy" && !state.copy.browse) browse("");
  }

  // --- offload screen ---
  const f = {
    card: el("select", { id: "offload-card" }),
    drives: el("div", { id: "offload-drives", class: "facts" }),
    date: el("input", { id: "offload-date", type: "date" }),
    couple: el("input", { id: "offload-couple", type: "text", placeholder: "Anna & Ben", autocomplete: "off" }),
    type: el("select", { id: "offload-type" }),
    preview: el("ul", { id: "offload-preview", class: "paths" }),
    start: el("button", { type: "button", id: "offload-start" }, "Start offload"),
    message: el("p", { id: "offload-message", class: "note", role: "status" }),
  };
  offloadPane.append(
    el("h2", { text: "Offload a camera card" }),
    el("div", { class: "form-grid" },
      field("Card", f.card), field("Wedding date", f.date), field("Couple", f.couple),
      field("Card type", f.type), el("div", { class: "field wide" }, el("p", { class: "label", text: "Backup drives" }), f.drives)),
    el("p", { class: "label", text: "Goes to" }), f.preview,
    el("div", { class: "actions" }, f.start, f.message),
  );
  f.card.addEventListener("change", () => { state.offload.card = f.card.value; drawOffload(); preview(); });
  f.date.addEventListener("input", () => { state.offload.date = f.date.value; preview(); });
  f.couple.addEventListener("input", () => { state.offload.couple = f.couple.value; preview(); });
  f.type.addEventListener("change", () => { state.offload.type = f.type.value; preview(); });

  function sameList(select, values) {
    const now = Array.from(select.options).map((o) => o.value + "\u0000" + o.textContent);
    return now.join("\u0001") === values.map((v) => v[0] + "\u0000" + v[1]).join("\u0001");
  }

  function setOptions(select, values, chosen) {
    if (!sameList(select, values)) {
      select.replaceChildren(...values.map(([value, label]) => el("option", { value }, label)));
    }
    select.value = chosen;
  }

  function drawOffload() {
    const s = state.status;
    if (!s) return;
    const vols = s.volumes || [];
    const cards = vols.filter((v) => v.kind === "card");
    const drives = vols.filter((v) => v.kind !== "card");
    const o = state.offload;
    if (!cards.some((c) => c.id === o.card)) o.card = cards.length ? cards[0].id : "";
    setOptions(f.card, cards.length ? cards.map((c) => [c.id, driveName(c)]) : [["", "No card inserted"]], o.card);
    for (const id of Array.from(o.dests)) if (!drives.some((d) => d.id === id)) o.dests.delete(id);
    const key = drives.map((d) => d.id + ":" + driveName(d)).join("|");
    if (f.drives.dataset.key !== key) {
      f.drives.dataset.key = key;
      f.drives.replaceChildren(...(drives.length ? drives.map((d) => el("label", { class: "drive-choice" },
        el("input", { type: "checkbox", value: d.id, "data-drive": d.id, checked: o.dests.has(d.id),
          onchange: (e) => { if (e.target.checked) o.dests.add(d.id); else o.dests.delete(d.id); preview(); } }),
        " ", driveName(d), " ")) : [el("span", { class: "empty", text: "No backup drive connected." })]));
    }
    const types = s.card_types || [];
    if (!types.includes(o.type)) o.type = types.length ? types[0] : "";
    setOptions(f.type, types.map((t) => [t, cardTypeLabel(t)]), o.type);
    f.start.disabled = !o.card || o.dests.size === 0;
  }

  // The dest ids in the order the drives are listed, so "Card n" paths line up.
  function chosenDrives() {
    const order = ((state.status && state.status.volumes) || []).map((v) => v.id);
    return order.filter((id) => state.offload.dests.has(id));
  }

  let previewSeq = 0;
  async function preview() {
    const o = state.offload;
    const seq = ++previewSeq;
    const q = new URLSearchParams();
    for (const id of chosenDrives()) q.append("dest", id);
    q.set("date", o.date);
    q.set("couple", o.couple);
    q.set("type", o.type);
    f.start.disabled = !o.card || o.dests.size === 0;
    try {
      const answer = await api("GET", "/api/offload/preview?" + q.toString());
      if (seq !== previewSeq) return;
      f.preview.replaceChildren(...(answer.paths || []).map((p) => el("li", { text: p })));
      f.preview.dataset.card = answer.card || "";
    } catch (e) {
      if (seq !== previewSeq) return;
      f.preview.replaceChildren(el("li", { class: "problem", text: e.message }));
    }
  }

  f.start.addEventListener("click", async () => {
    const o = state.offload;
    f.start.disabled = true;
    f.message.textContent = "Starting…";
    try {
      const answer = await api("POST", "/api/offload", {
        card: o.card, dests: chosenDrives(), date: o.date, couple: o.couple, type: o.type,
      });
      f.message.textContent = "Offload started.";
      f.message.dataset.job = answer.id;
      preview();
    } catch (e) {
      f.message.textContent = e.message;
    } finally {
      f.start.disabled = !o.card || o.dests.size === 0;
    }
  });

  // --- copy screen with the folder picker ---
  const c = {
    where: el("p", { id: "picker-path", class: "facts" }),
    up: el("button", { type: "button", id: "picker-up" }, "Up"),
    addSource: el("button", { type: "button", id: "picker-add-source" }, "Copy this folder"),
    addDest: el("button", { type: "button", id: "picker-add-dest" }, "Copy into this folder"),
    list: el("ul", { id: "picker-list", class: "paths" }),
    sources: el("ul", { id: "copy-sources", class: "paths" }),
    dests: el("ul", { id: "copy-dests", class: "paths" }),
    title: el("input", { id: "copy-title", type: "text", placeholder: "Title (optional)" }),
    start: el("button", { type: "button", id: "copy-start" }, "Start copy"),
    message: el("p", { id: "copy-message", class: "note", role: "status" }),
  };
  copyPane.append(
    el("h2", { text: "Copy folders" }),
    c.where, el("div", { class: "actions" }, c.up, c.addSource, c.addDest), c.list,
    el("p", { class: "label", text: "Copy" }), c.sources,
    el("p", { class: "label", text: "Into" }), c.dests,
    c.title,
    el("div", { class: "actions" }, c.start, c.message),
  );

  async function browse(path) {
    try {
      const answer = await api("GET", "/api/browse" + (path ? "?path=" + queryPath(path) : ""));
      state.copy.browse = answer;
      drawPicker();
    } catch (e) {
      c.message.textContent = e.message;
    }
  }

  function drawPicker() {
    const b = state.copy.browse;
    if (!b) return;
    c.where.textContent = b.path ? b.path + (b.files ? " · " + b.files + " other items" : "") : "Drives and folders";
    c.up.disabled = !b.path;
    c.addSource.disabled = !b.path;
    c.addDest.disabled = !b.path;
    c.list.replaceChildren(...b.dirs.map((d) => el("li", {},
      el("a", { href: "#", "data-path": d.path, onclick: (e) => { e.preventDefault(); browse(d.path); } }, d.name))));
  }

  function drawChosen() {
    const row = (list, p, i) => el("li", {}, p, " ",
      el("button", { type: "button", class: "remove", onclick: () => { list.splice(i, 1); drawChosen(); } }, "Remove"));
    c.sources.replaceChildren(...state.copy.sources.map((p, i) => row(state.copy.sources, p, i)));
    c.dests.replaceChildren(...state.copy.dests.map((p, i) => row(state.copy.dests, p, i)));
    c.start.disabled = !state.copy.sources.length || !state.copy.dests.length;
  }

  c.up.addEventListener("click", () => {
    const b = state.copy.browse;
    browse(b && b.parent ? b.parent : "");
  });
  c.addSource.addEventListener("click", () => {
    const p = state.copy.browse && state.copy.browse.path;
    if (p && !state.copy.sources.includes(p)) state.copy.sources.push(p);
    drawChosen();
  });
  c.addDest.addEventListener("click", () => {
    const p = state.copy.browse && state.copy.browse.path;
    if (p && !state.copy.dests.includes(p)) state.copy.dests.push(p);
    drawChosen();
  });
  c.start.addEventListener("click", async () => {
    c.start.disabled = true;
    c.message.textContent = "Starting…";
    try {
      const body = { sources: state.copy.sources, dests: state.copy.dests };
      if (c.title.value.trim()) body.title = c.title.value.trim();
      const answer = await api("POST", "/api/copy", body);
      c.message.textContent = "Copy started.";
      c.message.dataset.job = answer.id;
    } catch (e) {
      c.message.textContent = e.message;
    } finally {
      drawChosen();
    }
  });

  // --- running and finished copies ---
  // A running copy's row, built once per job; updateRunning redraws its texts in
  // place, so a Cancel being confirmed survives the status polls.
  function runningRow(id, detected) {
    const parts = {
      title: el("span", { class: "drive-name" }),
      state: el("span", { class: "kind" }),
      facts: el("p", { class: "facts" }),
      current: el("p", { class: "facts current" }),
      fill: el("span"),
      cancel: el("button", { type: "button", class: "cancel quiet", "data-job": id }, "Cancel"),
      confirm: el("span", { class: "confirm", hidden: true }),
      said: el("span", { class: "note" }),
    };
    const stop = el("button", { type: "button", class: "stop danger" }, "Stop copy");
    const keep = el("button", { type: "button", class: "keep quiet" }, "Keep copying");
    parts.confirm.append("Stop this copy? Files copied so far stay. ", stop, " ", keep);
    parts.cancel.addEventListener("click", () => {
      parts.cancel.hidden = true;
      parts.confirm.hidden = false;
      keep.focus();
    });
    keep.addEventListener("click", () => {
      parts.confirm.hidden = true;
      parts.cancel.hidden = false;
    });
    stop.addEventListener("click", async () => {
      stop.disabled = keep.disabled = true;
      try {
        await api("POST", "/api/cancel/" + encodeURIComponent(id));
        parts.said.textContent = "Stopping…";
      } catch (e) {
        parts.said.textContent = e.message;
        stop.disabled = keep.disabled = false;
      }
    });
    // Files another application is copying: nothing to cancel, no end known.
    const row = detected
      ? el("li", { class: "copy detected", "data-job": id },
        el("div", { class: "drive-head" }, parts.title, parts.state), parts.facts, parts.current)
      : el("li", { class: "copy", "data-job": id },
        el("div", { class: "drive-head" }, parts.title, parts.state),
        parts.facts, parts.current, el("div", { class: "bar" }, parts.fill),
        el("div", { class: "actions" }, parts.cancel, parts.confirm, parts.said));
    return { row, parts };
  }

  function updateRunning({ row, parts }, j) {
    row.dataset.status = j.status;
    parts.title.textContent = j.title || j.id;
    parts.current.textContent = j.current_file || "";
    parts.current.hidden = !j.current_file;
    if (j.mode === "detected") {
      parts.state.textContent = "Arriving";
      parts.facts.textContent = j.done_files + " files · " + bytes(j.done_bytes) + " so far";
      return;
    }
    const pct = j.total_bytes > 0 ? Math.min(100, Math.round((100 * j.done_bytes) / j.total_bytes)) : 0;
    parts.state.textContent = j.status === "verifying" ? "Verifying" : j.status === "queued" ? "Waiting" : "Copying";
    parts.facts.textContent = j.done_files + " of " + j.total_files + " files · " + bytes(j.done_bytes) + " of " +
      bytes(j.total_bytes) + " · " + pct + "% · " + bytes(j.speed_bps) + "/s";
    parts.fill.style.width = pct + "%";
  }

  function finishedItem(j) {
    const ok = j.status === "done";
    const kids = [
      el("div", { class: "drive-head" }, el("span", { class: "drive-name", text: j.title || j.id }),
        el("span", { class: "kind result", text: ok ? (j.verified ? "Done · verified" : "Done") : j.status === "cancelled" ? "Cancelled" : j.status === "failed" ? "Failed" : j.status })),
      el("p", { class: "facts", text: j.total_files + " files · " + bytes(j.total_bytes) + " → " + (j.dest_paths || []).join(", ") }),
    ];
    // On a finished job the text is a note (copies saved under numbered names).
    if (j.error) kids.push(el("p", { class: ok ? "problem note-renamed" : "problem error", text: j.error }));
    // What the sources held that was not copied (links, special files, what
    // could not be read), so nothing is left out unsaid.
    if (j.not_copied && j.not_copied.length) {
      const more = j.not_copied_count - j.not_copied.length;
      kids.push(el("ul", { class: "not-copied" },
        ...j.not_copied.map((n) => el("li", { text: n.path + " — " + n.why })),
        ...(more > 0 ? [el("li", { text: "and " + more + " more" })] : [])));
    }
    if (j.status === "failed" || j.status === "cancelled") {
      const retry = el("button", { type: "button", class: "retry", "data-job": j.id }, "Retry");
      const said = el("span", { class: "note" });
      retry.addEventListener("click", async () => {
        retry.disabled = true;
        try {
          const answer = await api("POST", "/api/retry/" + encodeURIComponent(j.id));
          said.textContent = "Retry started.";
          said.dataset.job = answer.id;
        } catch (e) {
          said.textContent = e.message;
          retry.disabled = false;
        }
      });
      kids.push(el("div", { class: "actions" }, retry, said));
    }
    return el("li", { class: "copy", "data-job": j.id, "data-status": j.status }, ...kids);
  }

  async function loadFinished() {
    try {
      const jobs = await api("GET", "/api/jobs?limit=20");
      state.finished = jobs.filter((j) => ["done", "failed", "cancelled"].includes(j.status) && j.mode !== "detected").slice(0, 8);
    } catch (e) {
      return;
    }
    drawFinished();
  }

  function drawFinished() {
    donePane.hidden = state.finished.length === 0;
    document.getElementById("copy-finished-list").replaceChildren(...state.finished.map(finishedItem));
  }

  const runningRows = new Map();  // job id -> its row, while the job runs

  function drawRunning(active) {
    runningPane.hidden = active.length === 0;
    const list = document.getElementById("copy-running-list");
    const ids = new Set(active.map((j) => j.id));
    for (const [id, r] of runningRows) {
      if (ids.has(id)) continue;
      r.row.remove();
      runningRows.delete(id);
    }
    active.forEach((j, i) => {
      let r = runningRows.get(j.id);
      if (!r) runningRows.set(j.id, (r = runningRow(j.id, j.mode === "detected")));
      updateRunning(r, j);
      // Moved only when out of place: moving a row would drop its focus.
      if (list.children[i] !== r.row) list.insertBefore(r.row, list.children[i] || null);
    });
  }

  onStatus((s) => {
    const first = !state.status;
    state.status = s;
    drawOffload();
    const active = s.active || [];
    drawRunning(active);
    // The finished list changes when a job leaves the running list.
    // A short job can start and end between two polls, so look now and then too.
    const key = active.map((j) => j.id).join(",");
    state.polls = (state.polls || 0) + 1;
    if (first || key !== state.jobsKey || state.polls % 2 === 0) {
      state.jobsKey = key;
      loadFinished();
    }
    if (first) preview();
  });

  drawTabs();
})();
