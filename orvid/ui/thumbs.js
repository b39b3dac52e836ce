// Thumbnails in the panel: a strip of each drive's newest photos and videos
// on the main screen, and the files of each finished copy or offload. The
// lists other scripts draw are redrawn often; the strips are kept here and
// put back whenever their list is redrawn, so pictures are fetched once.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, onStatus, el } = window.plenvik;

  const STRIP = 12;
  const MEDIA = new Set(["arw", "cr2", "cr3", "dng", "gif", "heic", "heif", "jpeg", "jpg", "nef", "nrw", "orf", "pef",
    "png", "psd", "raf", "rw2", "srw", "tif", "tiff", "webp", "3gp", "avi", "crm", "m2ts", "m4v", "mov", "mp4", "mts", "mxf"]);

  function baseName(p) {
    return String(p).split("/").pop();
  }

  function ext(name) {
    const dot = name.lastIndexOf(".");
    return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  }

  // One tile: the picture when the agent has or can make it, else the file's kind.
  function tile(file) {
    const q = new URLSearchParams({ n: file.name, s: String(file.size || 0) });
    if (file.drive) q.set("d", file.drive);
    if (file.path) q.set("p", file.path);
    const label = el("span", { class: "thumb-kind", text: ext(file.name).toUpperCase() || "?" });
    const img = el("img", { class: "thumb", alt: file.name, title: file.name, src: "/api/thumb?" + q.toString() });
    const box = el("figure", { class: "thumb-tile", title: file.name }, img, label);
    img.addEventListener("load", () => box.classList.add("loaded"));
    img.addEventListener("error", () => box.classList.add("missing"));
    return box;
  }

  function strip(files, cls, id) {
    return el("div", { class: "thumb-strip " + cls, "data-for": id }, ...files.map(tile));
  }

  // --- the drives on the main screen ---
  const drives = new Map(); // drive id -> {key, strip}
  const driveList = document.getElementById("drives");

  async function loadDrive(v, key) {
    const entry = { key, strip: null };
    drives.set(v.id, entry);
    try {
      const files = await api("GET", "/api/drive/" + encodeURIComponent(v.id) + "/media?limit=" + STRIP);
      if (drives.get(v.id) !== entry) return;
      entry.strip = files.length ? strip(files.map((f) => ({ ...f, drive: v.id })), "drive-strip", v.id) : null;
      placeDrives();
    } catch (e) {
      drives.delete(v.id);
    }
  }

  function placeDrives() {
    if (!driveList) return;
    for (const li of driveList.querySelectorAll("li.drive[data-id]")) {
      const entry = drives.get(li.dataset.id);
      if (entry && entry.strip && entry.strip.parentNode !== li) li.append(entry.strip);
    }
  }

  onStatus((s) => {
    for (const v of s.volumes || []) {
      if (v.kind === "card") continue;
      // A new scan or a changed count may bring newer files.
      const key = (v.last_indexed || "") + "|" + (v.file_count || 0);
      const entry = drives.get(v.id);
      if (!entry || entry.key !== key) loadDrive(v, key);
    }
    placeDrives();
  });

  // --- the files of finished copies ---
  const jobs = new Map(); // job id -> strip or null
  let mounts = [];

  onStatus((s) => {
    mounts = (s.volumes || []).map((v) => ({ id: v.id, mount: String(v.mount_point || "").replace(/\/+$/, "") }));
  });

  // The drive holding an absolute path, and the path below its mount point.
  function onDrive(path) {
    for (const m of mounts) {
      if (m.mount && path.startsWith(m.mount + "/")) return { drive: m.id, path: path.slice(m.mount.length + 1) };
    }
    return {};
  }

  async function loadJob(id) {
    jobs.set(id, null);
    try {
      const items = await api("GET", "/api/job/" + encodeURIComponent(id) + "/items");
      const files = items
        .filter((it) => it.dest && MEDIA.has(ext(baseName(it.dest))))
        .slice(0, STRIP)
        .map((it) => ({ name: baseName(it.dest), size: it.size, ...onDrive(String(it.dest)) }));
      if (files.length) {
        jobs.set(id, strip(files, "job-strip", id));
        placeJobs();
      }
    } catch (e) {
      jobs.delete(id);
    }
  }

  function placeJobs() {
    const list = document.getElementById("copy-finished-list");
    if (!list) return;
    for (const li of list.querySelectorAll("li.copy[data-job][data-status=done]")) {
      const id = li.dataset.job;
      if (!jobs.has(id)) loadJob(id);
      const s = jobs.get(id);
      if (s && s.parentNode !== li) li.append(s);
    }
  }

  // Both lists are redrawn by other scripts: put the strips back each time.
  function watch(node, place) {
    if (node) new MutationObserver(place).observe(node, { childList: true });
  }
  watch(driveList, placeDrives);
  watch(document.getElementById("copy-finished-list"), placeJobs);
})();
