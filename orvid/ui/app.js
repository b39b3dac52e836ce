// The panel's main screen: polls the agent's status and draws this computer,
// the drives, the sync line and the running copies. Other screens (copy.js)
// use window.plenvik.api and window.plenvik.onStatus.
(function () {
  "use strict";

  const POLL_MS = 1500;
  const listeners = [];

  // Calls the agent; resolves with the JSON answer, rejects with its error text.
  async function api(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const res = await fetch(path, options);
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const message = data && typeof data.error === "string" ? data.error : "Request failed (" + res.status + ")";
      const err = new Error(message);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function onStatus(callback) {
    listeners.push(callback);
  }

  window.plenvik = { api, onStatus, el, bytes, ago, driveName, plural };

  // --- small helpers; texts always go in as text, never as markup ---
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  const number = new Intl.NumberFormat("en-US");

  // Sizes in the decimal units drives are sold in; "—" when unknown.
  function bytes(n) {
    if (n === null || n === undefined) return "—";
    const units = ["B", "KB", "MB", "GB", "TB", "PB"];
    let v = Number(n), i = 0;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    return (i === 0 || v >= 100 ? Math.round(v) : v.toFixed(1)) + " " + units[i];
  }

  function ago(iso) {
    if (!iso) return "never";
    const t = Date.parse(iso);
    if (Number.isNaN(t)) return iso;
    const s = Math.max(0, Math.round((Date.now() - t) / 1000));
    if (s < 60) return "just now";
    if (s < 3600) return Math.round(s / 60) + " min ago";
    if (s < 86400) return Math.round(s / 3600) + " h ago";
    return new Date(t).toLocaleDateString();
  }

  function driveName(v) {
    return (v.label && String(v.label)) || v.volume_name || v.id;
  }

  // The page's Mac words are reworded for Windows by the agent (whole
  // phrases, so "this Mac" stays one literal); elsewhere the panel says "computer".
  function thisComputer(status) {
    return status.platform === "other" ? "this computer" : "this Mac";
  }

  function plural(n, one, many) {
    return number.format(n) + " " + (n === 1 ? one : many);
  }

  // --- drawing ---
  function progressLine(v) {
    if (v.stage === "seeding") return el("p", { class: "progress" }, el("span", { class: "pulse" }), "Seeding · ", plural(v.indexing || 0, "file", "files"));
    if (v.stage === "scanning") return el("p", { class: "progress" }, el("span", { class: "pulse" }), "Scanning · ", plural(v.indexing || 0, "file", "files"), " so far");
    if (v.queued) {
      const place = v.queue_place ? " (" + ordinal(v.queue_place) + " in line)" : "";
      return el("p", { class: "progress waiting" }, "Waiting to be scanned" + place);
    }
    return null;
  }

  function ordinal(n) {
    const s = ["th", "st", "nd", "rd"], m = n % 100;
    return n + (s[(m - 20) % 10] || s[m] || s[0]);
  }

  function driveItem(v) {
    const card = v.kind === "card";
    const facts = [];
    if (v.total_bytes !== null && v.total_bytes !== undefined) facts.push(bytes(v.total_bytes));
    if (v.free_bytes !== null && v.free_bytes !== undefined) facts.push(bytes(v.free_bytes) + " free");
    if (!card) {
      facts.push(plural(v.file_count || 0, "file", "files"));
      facts.push("indexed " + ago(v.last_indexed));
    }
    return el(
      "li",
      { class: "drive" + (card ? " card" : ""), "data-id": v.id },
      el("div", { class: "drive-head" },
        el("span", { class: "drive-name", text: driveName(v) }),
        el("span", { class: "kind", text: card ? "Camera card" : v.kind === "internal" ? "Internal" : "Drive" }),
        v.location ? el("span", { class: "location", text: v.location }) : null),
      el("p", { class: "facts", text: facts.join(" · ") }),
      progressLine(v),
      v.problem ? el("p", { class: "problem " + (v.problem.kind || ""), text: v.problem.message }) : null,
    );
  }

  function drawDrives(status) {
    const list = document.getElementById("drives");
    const vols = status.volumes || [];
    list.replaceChildren(...vols.map(driveItem));
    document.getElementById("no-drives").hidden = vols.length > 0 || status.starting;
  }

  function drawInternal(status) {
    const box = document.getElementById("internal");
    const d = status.internal || {};
    const paths = d.paths || [];
    const facts = [];
    if (d.total_bytes != null) facts.push(bytes(d.total_bytes));
    if (d.free_bytes != null) facts.push(bytes(d.free_bytes) + " free");
    const children = [
      el("div", { class: "drive-head" }, el("span", { class: "drive-name", text: d.volume_name || status.machine || "" })),
      el("p", { class: "facts", text: facts.join(" · ") }),
    ];
    if (d.indexing !== null && d.indexing !== undefined) {
      children.push(el("p", { class: "progress" }, el("span", { class: "pulse" }), "Scanning · ", plural(d.indexing, "file", "files"), " so far"));
    }
    if (paths.length) {
      children.push(el("p", { class: "label", text: "Catalogued folders" }));
      children.push(el("ul", { class: "paths" }, ...paths.map((p) => el("li", { text: p }))));
    } else {
      children.push(el("p", { class: "empty", text: "No folders of " + thisComputer(status) + " are catalogued." }));
    }
    if (status.internal_problem) children.push(el("p", { class: "problem", text: status.internal_problem.message }));
    box.replaceChildren(...children);
  }

  function drawCopies(status) {
    const jobs = status.active || [];
    // The copy screen lists running copies itself, with their controls; show them once.
    if (document.getElementById("copy-running-list")) {
      document.getElementById("copies-block").hidden = true;
      return;
    }
    document.getElementById("copies-block").hidden = jobs.length === 0;
    document.getElementById("copies").replaceChildren(...jobs.map((j) => {
      const pct = j.total_bytes > 0 ? Math.floor((100 * j.done_bytes) / j.total_bytes) : 0;
      const title = j.title || (j.mode === "offload" ? "Card offload" : j.mode === "detected" ? "Copy by another app" : "Copy");
      const state = j.status === "verifying" ? "Verifying" : j.status === "copying" || j.status === "running" ? "Copying" : j.status;
      return el("li", { class: "copy" },
        el("div", { class: "drive-head" }, el("span", { class: "drive-name", text: title }), el("span", { class: "kind", text: state })),
        el("div", { class: "bar", role: "progressbar", "aria-valuenow": String(pct), "aria-valuemin": "0", "aria-valuemax": "100" },
          el("span", { style: "width:" + pct + "%" })),
        el("p", { class: "facts", text: pct + "% · " + number.format(j.done_files || 0) + " of " + number.format(j.total_files || 0) + " files" +
          (j.current_file ? " · " + j.current_file : "") }));
    }));
  }

  function syncLine(status) {
    const s = status.sync || {};
    if (status.starting) return "Starting… the catalogue opens in a moment.";
    let line = s.enabled ? "Cloud: " + s.status : "Cloud sync is off";
    if (s.pending) line += " · " + plural(s.pending, "change", "changes") + " waiting to sync";
    if (s.stuck) line += " · " + plural(s.stuck, "item", "items") + " set aside";
    if (s.last_error) line += " · " + s.last_error;
    return line;
  }

  function draw(status) {
    document.getElementById("machine").textContent = status.machine || "";
    document.getElementById("version").textContent = "v" + status.version;
    document.getElementById("sync-line").textContent = syncLine(status);
    document.body.classList.toggle("starting", !!status.starting);
    if (status.platform === "other") {
      document.getElementById("internal-title").textContent = "This computer";
      document.getElementById("offline").textContent = "Plenvik is not answering. Is the agent still running on " + thisComputer(status) + "?";
    }
    drawDrives(status);
    drawInternal(status);
    drawCopies(status);
  }

  // --- polling ---
  let timer = null;
  async function poll() {
    clearTimeout(timer);
    try {
      const status = await api("GET", "/api/status");
      document.getElementById("offline").hidden = true;
      draw(status);
      for (const cb of listeners) {
        try {
          cb(status);
        } catch (e) {
          console.error(e);
        }
      }
    } catch (e) {
      document.getElementById("offline").hidden = false;
    }
    timer = setTimeout(poll, POLL_MS);
  }

  function setup() {
    const button = document.getElementById("reindex");
    const note = document.getElementById("reindex-note");
    button.addEventListener("click", async () => {
      button.disabled = true;
      note.textContent = "";
      try {
        await api("POST", "/api/reindex", {});
        note.textContent = "Every drive is queued for a new scan.";
        poll();
      } catch (e) {
        note.textContent = e.message;
      } finally {
        button.disabled = false;
      }
    });
    poll();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", setup);
  else setup();
})();
