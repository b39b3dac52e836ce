// The studio sheet: who is signed in, invitation codes for the owner, sign-out.
import { get, post, forget } from "./api.js";
import { $, show } from "./dom.js";

export async function open() {
  const me = await get("/api/agent/ping");
  $("studio-name").textContent = me.team.name;
  $("studio-who").textContent = `Signed in as ${me.user.email}${me.team.role === "owner" ? " (owner)" : ""}`;
  show($("invite-box"), me.team.role === "owner");
  $("invite-code").textContent = "";
  $("invite-note").textContent = "";
  return me;
}

export function init(onError, onSignedOut) {
  $("make-invite").addEventListener("click", async () => {
    try {
      const answer = await post("/api/agent/invite");
      $("invite-code").textContent = answer.code;
      $("invite-note").textContent = "Valid for 7 days, for one person.";
    } catch (e) {
      onError(e);
    }
  });
  $("signout").addEventListener("click", async () => {
    await post("/api/agent/logout").catch(() => {});
    forget();
    history.replaceState(null, "", location.pathname); // the next sign-in opens the live feed
    onSignedOut();
  });
}
