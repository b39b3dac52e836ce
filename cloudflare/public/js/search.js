// Search every file of every drive of the studio by name.
import { get } from "./api.js";
import { el, $, bytes, when } from "./dom.js";

function where(f) {
  if (f.mounted && f.computer) return `on ${f.computer}`;
  return f.location ? `at ${f.location}` : "not plugged in";
}

function resultItem(f) {
  const href = `#drive/${encodeURIComponent(f.drive_id)}/${encodeURIComponent(f.folder)}`;
  return el(
    "li",
    { class: "item" },
    el("a", { href, class: "row" }, el("strong", { class: "name", text: f.name }), el("span", { class: "size", text: bytes(f.size) })),
    el("div", { class: "meta", text: `${f.drive} · ${f.folder || "top folder"}` }),
    el("div", { class: "meta", text: `${where(f)} · modified ${when(new Date(f.mtime * 1000).toISOString())}` }),
  );
}

async function run(q) {
  const status = $("search-status");
  status.textContent = "Searching…";
  const answer = await get("/api/agent/search", { q });
  $("search-results").replaceChildren(...answer.files.map(resultItem));
  const n = answer.files.length;
  status.textContent = n === 0 ? `Nothing named like “${answer.q}”.` : `${n}${answer.more ? "+" : ""} file${n === 1 ? "" : "s"}${answer.more ? " — type more of the name to narrow it down" : ""}`;
}

export function init(onError) {
  $("search-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const q = ev.target.q.value.trim();
    run(q).catch((e) => {
      $("search-status").textContent = "";
      onError(e);
    });
  });
}
