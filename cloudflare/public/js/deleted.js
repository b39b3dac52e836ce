// What vanished from the studio's drives, newest first.
import { get } from "./api.js";
import { el, $, show, bytes, count, when } from "./dom.js";

const HOW = { trash: "Moved to the Trash", permanent: "Deleted", moved: "Moved", missing: "Missing" };

function item(d) {
  const notes = [];
  if (d.how === "moved" && d.moved_to) notes.push(`to ${d.moved_to}`);
  if (d.restored_at) notes.push(`put back ${when(d.restored_at)}`);
  if (d.emptied_at) notes.push(`Trash emptied ${when(d.emptied_at)}`);
  return el(
    "li",
    { class: `item how-${d.how}` },
    el("div", { class: "row" }, el("strong", { class: "name", text: d.name || "" }), el("time", { datetime: d.at, text: when(d.at) })),
    el("div", { class: "meta", text: `${HOW[d.how] || d.how || ""} · ${d.item === "file" ? bytes(d.bytes) : count(d.files, "file", "files") + " · " + bytes(d.bytes)}` }),
    el("div", { class: "meta", text: `${d.drive || d.drive_id} · ${d.folder || "top folder"} · ${d.machine_name || ""}` }),
    notes.length ? el("div", { class: "meta", text: notes.join(" · ") }) : null,
  );
}

let next = null;

async function load(append) {
  const answer = await get("/api/agent/deletions", append ? { before: next } : {});
  const items = answer.deletions.map(item);
  if (append) $("deleted-list").append(...items);
  else $("deleted-list").replaceChildren(...items);
  next = answer.next;
  show($("deleted-more"), !!next);
  show($("deleted-none"), !append && items.length === 0);
}

export function init(onError) {
  $("deleted-more").addEventListener("click", () => load(true).catch(onError));
}

export const open = () => load(false);
