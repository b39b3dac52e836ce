// The live feed: copies running now with their progress, then every
// computer's activity, newest first.
import { get } from "./api.js";
import { el, $, show, bytes, count, when, percent } from "./dom.js";

// Refresh pace while this screen shows: quicker while something copies.
const IDLE_MS = 5000;
const COPYING_MS = 1500;

const KIND_LABELS = {
  job_done: "Copied",
  job_failed: "Copy failed",
  files_arrived: "Arrived",
  files_trashed: "Trashed",
  files_removed: "Deleted",
  restored: "Put back",
  trash_emptied: "Trash emptied",
  mount: "Connected",
  eject: "Ejected",
  index_done: "Catalogued",
  drive_removed: "Removed",
  agent_start: "Started",
};

function progressBar(p) {
  const fill = el("span");
  fill.style.width = `${p}%`; // set through the DOM: the page allows no inline styles
  return el("div", { class: "bar", role: "progressbar", "aria-valuenow": p, "aria-valuemin": 0, "aria-valuemax": 100 }, fill);
}

function runningItem(j) {
  const p = percent(j.done_bytes, j.total_bytes);
  const what = j.mode === "detected" ? "Arriving" : j.mode === "card_offload" ? "Card offload" : "Copy";
  return el(
    "li",
    { class: "item job" },
    el("div", { class: "row" }, el("strong", { text: j.title || what }), el("span", { class: "chip live", text: j.status === "verifying" ? "Verifying" : what })),
    progressBar(p),
    el(
      "div",
      { class: "meta" },
      `${p}% · ${count(j.done_files, "file", "files")} of ${Number(j.total_files || 0).toLocaleString("en-US")} · ${bytes(j.done_bytes)} of ${bytes(j.total_bytes)}`,
      j.speed_bps ? ` · ${bytes(j.speed_bps)}/s` : "",
    ),
    el("div", { class: "meta" }, j.current_file ? `${j.current_file} · ` : "", `${j.machine_name || "a computer"} · ${when(j.updated_at)}`),
  );
}

function feedItem(e) {
  return el(
    "li",
    { class: `item event kind-${e.kind || "other"}` },
    el("div", { class: "row" }, el("span", { class: "chip", text: KIND_LABELS[e.kind] || e.kind || "Note" }), el("time", { datetime: e.at, text: when(e.at) })),
    el("div", { class: "msg", text: e.message || "" }),
    el("div", { class: "meta", text: [e.machine_name, e.bytes ? bytes(e.bytes) : ""].filter(Boolean).join(" · ") }),
  );
}

let next = null;
let copying = false;
let shown = 0; // feed lines on screen; a refresh keeps older pages that were opened

export async function refresh() {
  const answer = await get("/api/agent/live", { limit: Math.min(Math.max(shown, 50), 200) });
  copying = answer.running.length > 0;
  $("running").replaceChildren(...answer.running.map(runningItem));
  show($("running-none"), answer.running.length === 0);
  $("feed").replaceChildren(...answer.events.map(feedItem));
  shown = answer.events.length;
  next = answer.next;
  show($("feed-more"), !!next);
}

async function older() {
  const answer = await get("/api/agent/live", { before: next });
  $("feed").append(...answer.events.map(feedItem));
  shown += answer.events.length;
  next = answer.next;
  show($("feed-more"), !!next);
}

export function init(onError) {
  $("feed-more").addEventListener("click", () => older().catch(onError));
}

export const pace = () => (copying ? COPYING_MS : IDLE_MS);
