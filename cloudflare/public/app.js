// The phone page: sign-in, then four tabs (live feed, search, drives,
// deletions) and the studio sheet, switched by the address's #fragment.
import * as api from "./js/api.js";
import { el, $, show } from "./js/dom.js";
import * as live from "./js/live.js";
import * as search from "./js/search.js";
import * as drives from "./js/drives.js";
import * as deleted from "./js/deleted.js";
import * as studio from "./js/studio.js";

const SCREENS = ["live", "search", "drives", "drive", "deleted", "studio"];

function toast(text) {
  let t = $("toast");
  if (!t) {
    t = el("p", { id: "toast", class: "toast", role: "alert" });
    document.body.append(t);
  }
  t.textContent = text;
  show(t, true);
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => show(t, false), 6000);
}

function onError(e) {
  if (e instanceof api.SignedOut) return signedOut();
  toast(e.message || String(e));
}

// The screen shown keeps itself fresh: `load` again after `pace()` ms, until
// another screen is shown; a hidden page only waits.
let timer = null;
let round = 0; // a load still under way when the screen changes schedules nothing
function stopRefresh() {
  clearTimeout(timer);
  timer = null;
  round += 1;
}
function keepFresh(load, pace) {
  stopRefresh();
  const mine = round;
  const tick = async () => {
    if (!document.hidden) await load().catch(onError);
    if (mine === round) timer = setTimeout(tick, pace());
  };
  return tick();
}

function signedOut() {
  stopRefresh();
  show($("app"), false);
  show($("tabs"), false);
  show($("menu-button"), false);
  show($("signin"), true);
  $("title").textContent = "Plenvik";
}

// "#drive/<id>/<folder path>", each part URL-encoded.
function parseRoute() {
  const hash = location.hash.slice(1) || "live";
  const [screen, ...rest] = hash.split("/");
  if (screen === "drive") return { screen, driveId: decodeURIComponent(rest[0] || ""), path: decodeURIComponent(rest.slice(1).join("/")) };
  return { screen: SCREENS.includes(screen) ? screen : "live" };
}

async function route() {
  if (!api.token()) return signedOut();
  const r = parseRoute();
  for (const s of SCREENS) show($(s), s === r.screen);
  for (const a of document.querySelectorAll("#tabs a")) {
    a.classList.toggle("active", a.dataset.tab === r.screen || (r.screen === "drive" && a.dataset.tab === "drives"));
  }
  stopRefresh();
  try {
    if (r.screen === "live") await keepFresh(live.refresh, live.pace);
    else if (r.screen === "drives") await keepFresh(drives.openList, () => drives.LIST_PACE_MS);
    else if (r.screen === "drive") await drives.openDrive(r.driveId, r.path, onError);
    else if (r.screen === "deleted") await deleted.open();
    else if (r.screen === "studio") await studio.open();
  } catch (e) {
    onError(e);
  }
}

async function signedIn() {
  show($("signin"), false);
  show($("app"), true);
  show($("tabs"), true);
  show($("menu-button"), true);
  try {
    const me = await api.get("/api/agent/ping");
    $("title").textContent = me.team.name;
  } catch (e) {
    return onError(e);
  }
  return route();
}

function formError(form, text) {
  form.querySelector(".error").textContent = text;
}

function initSignIn() {
  $("signin-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    formError(f, "");
    try {
      await api.signIn(f.email.value.trim(), f.password.value);
      f.password.value = "";
      await signedIn();
    } catch (e) {
      formError(f, e.message);
    }
  });
  const toggle = (forgot) => {
    show($("signin-form"), !forgot);
    show($("forgot-form"), forgot);
  };
  $("forgot-link").addEventListener("click", () => toggle(true));
  $("back-to-signin").addEventListener("click", () => toggle(false));
  $("send-code").addEventListener("click", async () => {
    const f = $("forgot-form");
    formError(f, "");
    try {
      const answer = await api.forgotPassword(f.email.value.trim());
      f.querySelector(".note").textContent = answer.message;
    } catch (e) {
      formError(f, e.message);
    }
  });
  $("forgot-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    formError(f, "");
    try {
      await api.resetPassword(f.email.value.trim(), f.code.value, f.password.value);
      $("signin-form").email.value = f.email.value;
      toggle(false);
      formError($("signin-form"), "");
      toast("Password changed. Sign in with the new one.");
    } catch (e) {
      formError(f, e.message);
    }
  });
}

initSignIn();
live.init(onError);
search.init(onError);
drives.init(onError);
deleted.init(onError);
studio.init(onError, signedOut);
$("menu-button").addEventListener("click", () => (location.hash = "#studio"));
window.addEventListener("hashchange", route);
if (api.token()) signedIn();
else signedOut();
