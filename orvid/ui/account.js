// Account: signing in to the studio's Plenvik service, creating a studio,
// joining one with an invitation code, a forgotten password, signing out,
// the connection test, and the QR code that opens the studio's phone page.
// The password goes straight from its field into the request and is cleared.
(function () {
  "use strict";

  if (!window.plenvik) return;
  const { api, onStatus, el } = window.plenvik;

  // mode: [tab label, submit label, fields beyond address, email and password]
  const MODES = {
    signin: ["Sign in", "Sign in", []],
    signup: ["Create a studio", "Create the studio", ["studio", "name"]],
    join: ["Join with a code", "Join the studio", ["code", "name"]],
    forgot: ["Forgot password", "Send a reset e-mail", []],
  };
  const LABELS = { url: "Service address", email: "E-mail", password: "Password", studio: "Studio name", name: "Your name", code: "Invitation code" };
  const FORGOT_SENT = "If an account uses that address, an e-mail to set a new password is on its way.";
  const NEEDS_ACCOUNT = new Set(["sign in again"]);

  const area = el("section", { class: "block account-area", id: "account-area" });
  const body = el("div", { id: "account-body" });
  const testNote = el("p", { class: "note", id: "test-note", role: "status" });
  area.append(el("h2", { text: "Account" }), body);
  document.querySelector("main").append(area);

  let mode = "signin";
  let account = null;

  function field(name, value) {
    const type = name === "password" ? "password" : name === "email" ? "email" : "text";
    const input = el("input", {
      type, name, id: "account-" + name, value: value || undefined, spellcheck: "false",
      autocomplete: name === "password" ? (mode === "signin" ? "current-password" : "new-password") : name === "email" ? "email" : "off",
    });
    return el("label", { class: "field" }, el("span", { class: "label", text: LABELS[name] }), input);
  }

  function testButton() {
    return el("button", { type: "button", class: "quiet", id: "account-test", onclick: testConnection }, "Test connection");
  }

  async function testConnection() {
    testNote.textContent = "Testing…";
    try {
      const r = await api("POST", "/api/cloud/test");
      testNote.textContent = r.message;
      testNote.classList.toggle("refused", !r.ok);
    } catch (e) {
      testNote.textContent = e.message;
      testNote.classList.add("refused");
    }
  }

  function drawForm() {
    const [, submit, extra] = MODES[mode];
    const tabs = el("div", { class: "actions account-tabs", role: "tablist" });
    for (const [key, [label]] of Object.entries(MODES)) {
      tabs.append(el("button", {
        type: "button", role: "tab", class: key === mode ? "" : "quiet", id: "account-mode-" + key,
        "aria-selected": String(key === mode), onclick: () => { mode = key; draw(); },
      }, label));
    }
    const note = el("p", { class: "note", id: "account-note", role: "status" });
    const form = el("form", { id: "account-form", class: "account-form", novalidate: true },
      field("url", account.url), field("email", account.email),
      ...(mode === "forgot" ? [] : [field("password")]),
      ...extra.map((name) => field(name)),
      el("div", { class: "actions wide" }, el("button", { type: "submit", id: "account-submit" }, submit), testButton()),
      note, testNote);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      send(form, note);
    });
    const intro = account.needs_url
      ? "Enter the address of the studio's Plenvik service, then sign in, create the studio or join it."
      : "This computer is not signed in: nothing reaches the studio's cloud until it is.";
    body.replaceChildren(el("p", { class: "facts", text: intro }), tabs, form);
  }

  async function send(form, note) {
    const data = {};
    for (const input of form.querySelectorAll("input")) data[input.name] = input.value;
    const password = form.querySelector("input[name=password]");
    if (password) password.value = "";
    const button = document.getElementById("account-submit");
    button.disabled = true;
    note.classList.remove("refused");
    note.textContent = mode === "forgot" ? "Sending…" : "Signing in…";
    try {
      await api("POST", "/api/account/" + mode, data);
      if (mode === "forgot") {
        note.textContent = FORGOT_SENT;
      } else {
        mode = "signin";
        await load();
      }
      if (window.plenvik.reloadSettings) window.plenvik.reloadSettings();
    } catch (e) {
      note.textContent = e.message;
      note.classList.add("refused");
    } finally {
      button.disabled = false;
    }
  }

  function drawSignedIn() {
    const team = account.team || {};
    const studio = team.name || team.id || "your studio";
    const phone = account.url.replace(/\/+$/, "") + "/";
    const qr = el("div", { class: "qr", id: "phone-qr", role: "img", "aria-label": "QR code of " + phone });
    try {
      if (window.QR) qr.append(qrDrawing(phone));
    } catch (e) {
      // Too long for a code: the address written under it still works.
    }
    body.replaceChildren(
      el("p", { class: "facts", id: "account-summary" }, "Signed in as ", el("strong", { text: account.email || "—" }), " · ", studio),
      el("p", { class: "facts", text: "Service: " + account.url }),
      el("div", { class: "actions" },
        testButton(),
        el("button", { type: "button", class: "quiet", id: "account-signout", onclick: signOut }, "Sign out")),
      testNote,
      el("div", { class: "phone", id: "phone" },
        qr,
        el("div", {},
          el("p", { class: "facts", text: "On a phone, scan this code to open the studio's live feed, then sign in with the same e-mail and password." }),
          el("p", { class: "phone-url", id: "phone-url", text: phone }))),
    );
  }

  // The code's modules drawn as one SVG path, built as nodes rather than markup.
  function qrDrawing(text) {
    const NS = "http://www.w3.org/2000/svg";
    const modules = window.QR.encode(text);
    const margin = 4, n = modules.length + margin * 2;
    let d = "";
    modules.forEach((row, y) => row.forEach((dark, x) => {
      if (dark) d += "M" + (x + margin) + "," + (y + margin) + "h1v1h-1z";
    }));
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 " + n + " " + n);
    svg.setAttribute("shape-rendering", "crispEdges");
    const back = document.createElementNS(NS, "rect");
    back.setAttribute("width", "100%");
    back.setAttribute("height", "100%");
    back.setAttribute("fill", "#fff");
    const path = document.createElementNS(NS, "path");
    path.setAttribute("d", d);
    path.setAttribute("fill", "#000");
    svg.append(back, path);
    return svg;
  }

  async function signOut() {
    try {
      await api("POST", "/api/account/signout");
    } catch (e) {
      testNote.textContent = e.message;
    }
    await load();
  }

  function draw() {
    if (!account) return;
    if (account.signed_in) drawSignedIn();
    else drawForm();
  }

  async function load() {
    try {
      account = await api("GET", "/api/account");
      testNote.textContent = "";
      draw();
      document.dispatchEvent(new CustomEvent("plenvik-account", { detail: account }));
    } catch (e) {
      body.replaceChildren(el("p", { class: "note", text: "Could not read the account: " + e.message }));
    }
  }

  // The main screen's sync line links here when the studio's cloud needs an account.
  onStatus((status) => {
    const s = (status.sync && status.sync.status) || "";
    const line = document.getElementById("sync-line");
    if (!line || !(NEEDS_ACCOUNT.has(s) || s.startsWith("local only"))) return;
    line.append(" · ", el("a", { href: "#account-area", id: "sync-account-link" }, s === "sign in again" ? "Sign in again" : "Set up the cloud"));
  });

  window.plenvik.reloadAccount = load;
  load();
})();
