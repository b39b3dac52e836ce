// A quiet notice when a newer Plenvik is published: its version, its notes
// and a button that opens the download page in the browser.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, el } = window.plenvik;

  const notice = el("aside", { class: "update-notice", id: "update-notice", hidden: true, role: "status" });
  const offline = document.getElementById("offline");
  offline.after(notice);

  async function check() {
    let answer;
    try {
      answer = await api("GET", "/api/update");
    } catch (e) {
      return; // no notice when the check itself can't answer
    }
    if (!answer || !answer.available) {
      notice.hidden = true;
      return;
    }
    const note = el("span", { class: "note", id: "update-note" });
    const button = el("button", { type: "button", class: "quiet", id: "update-download" }, "Download");
    button.addEventListener("click", async () => {
      try {
        const r = await api("POST", "/api/update/open");
        note.textContent = "The download page for " + r.version + " is open in your browser.";
      } catch (e) {
        note.textContent = e.message;
      }
    });
    notice.replaceChildren(
      el("div", { class: "update-head" },
        el("strong", { text: "Plenvik " + answer.latest + " is available" }),
        el("span", { class: "note", text: "you have " + answer.current }),
        button, note),
      answer.notes ? el("p", { class: "update-notes", id: "update-notes", text: answer.notes }) : null,
    );
    notice.hidden = false;
  }

  check();
})();
