// The studio's drives, and one drive's folders with file counts and thumbnails.
import { get, post, thumbUrl } from "./api.js";
import { el, $, show, bytes, count, when } from "./dom.js";

function placeText(d) {
  if (d.mounted && d.computer) return `plugged into ${d.computer}`;
  return `last seen ${when(d.last_seen) || "never"}`;
}

function locationLine(d) {
  return d.location ? el("div", { class: "meta", text: `Location: ${d.location}` }) : null;
}

function driveItem(d) {
  return el(
    "li",
    { class: "item" },
    el(
      "a",
      { href: `#drive/${encodeURIComponent(d.id)}/`, class: "block" },
      el("div", { class: "row" }, el("strong", { class: "name", text: d.name }), d.mounted ? el("span", { class: "chip live", text: "Plugged in" }) : null),
      d.label && d.volume_name && d.label !== d.volume_name ? el("div", { class: "meta", text: `volume ${d.volume_name}` }) : null,
      el("div", { class: "meta", text: placeText(d) }),
      locationLine(d),
      el("div", { class: "meta", text: `${count(d.file_count, "file", "files")} · ${bytes(d.used_bytes)} of ${bytes(d.total_bytes)}` }),
    ),
  );
}

// The list refreshes itself while shown, so newly plugged drives appear.
export const LIST_PACE_MS = 2000;

export async function openList() {
  const answer = await get("/api/agent/drives");
  $("drive-list").replaceChildren(...answer.drives.map(driveItem));
  show($("drives-none"), answer.drives.length === 0);
}

// The label form of a drive: edits reach every computer at its next label pull.
function labelForm(d, onError) {
  const input = (name, label) => el("label", {}, label, el("input", { name, value: d[name] || "", autocomplete: "off" }));
  const status = el("p", { class: "note", role: "status" });
  const form = el(
    "form",
    { class: "form compact" },
    input("label", "Label"),
    input("location", "Location"),
    input("notes", "Notes"),
    status,
    el("button", { type: "submit", class: "primary", text: "Save" }),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    try {
      await post("/api/agent/labels", { id: d.id, label: f.label.value, location: f.location.value, notes: f.notes.value });
      status.textContent = "Saved. The studio's computers take it within two minutes.";
    } catch (e) {
      onError(e);
    }
  });
  return el("details", {}, el("summary", { text: "Label and location" }), form);
}

function driveHead(d, onError) {
  if (!d) return [el("p", { class: "empty", text: "This drive is not in the studio's catalogue." })];
  return [
    el("h2", { text: d.name }),
    el("p", { class: "meta", text: placeText(d) }),
    d.location ? el("p", { class: "meta", text: `Location: ${d.location}` }) : null,
    el("p", { class: "meta", text: `${count(d.file_count, "file", "files")} · ${bytes(d.used_bytes)} used of ${bytes(d.total_bytes)}` }),
    d.notes ? el("p", { class: "meta", text: d.notes }) : null,
    labelForm(d, onError),
  ];
}

function crumbs(driveId, name, path) {
  const link = (p, text) => el("a", { href: `#drive/${encodeURIComponent(driveId)}/${encodeURIComponent(p)}`, text });
  const out = [el("a", { href: "#drives", text: "Drives" }), " / ", link("", name)];
  let acc = "";
  for (const part of path ? path.split("/") : []) {
    acc = acc ? `${acc}/${part}` : part;
    out.push(" / ", link(acc, part));
  }
  return out;
}

function folderItem(driveId, f) {
  return el(
    "li",
    { class: "item" },
    el(
      "a",
      { href: `#drive/${encodeURIComponent(driveId)}/${encodeURIComponent(f.path)}`, class: "row" },
      el("strong", { class: "name folder", text: f.name }),
      el("span", { class: "size", text: `${count(f.files, "file", "files")} · ${bytes(f.bytes)}` }),
    ),
  );
}

// Without a thumbnail the tile shows the file's type.
function fileItem(f) {
  const dot = f.name.lastIndexOf(".");
  const img = el("div", { class: "thumb", text: dot > 0 ? f.name.slice(dot + 1).toUpperCase().slice(0, 5) : "" });
  if (f.thumb) {
    thumbUrl(f.thumb).then((url) => {
      if (url) img.replaceChildren(el("img", { src: url, alt: "", loading: "lazy" }));
    });
  }
  return el("li", { class: "file" }, img, el("div", { class: "name", text: f.name }), el("div", { class: "meta", text: bytes(f.size) }));
}

let shown = null; // {driveId, path, offset}

async function loadFiles(onError) {
  const answer = await get("/api/agent/folder", { d: shown.driveId, path: shown.path, offset: shown.offset });
  if (shown.offset === 0) {
    const name = answer.drive ? answer.drive.name : shown.driveId;
    $("crumbs").replaceChildren(...crumbs(shown.driveId, name, answer.path));
    $("drive-head").replaceChildren(...driveHead(answer.drive, onError).filter(Boolean));
    show($("drive-head"), answer.path === "");
    $("folder-list").replaceChildren(...answer.folders.map((f) => folderItem(shown.driveId, f)));
    $("file-list").replaceChildren();
    show($("folder-empty"), answer.folders.length === 0 && answer.files.length === 0);
  }
  $("file-list").append(...answer.files.map(fileItem));
  shown.offset += answer.files.length;
  show($("files-more"), answer.more);
}

export function init(onError) {
  $("files-more").addEventListener("click", () => loadFiles(onError).catch(onError));
}

export function openDrive(driveId, path, onError) {
  shown = { driveId, path, offset: 0 };
  return loadFiles(onError);
}
