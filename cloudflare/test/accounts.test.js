import { env } from "cloudflare:test";
import { describe, expect, it, vi, afterEach } from "vitest";
import { api, newStudio, signIn, unique, PASSWORD } from "./helpers.js";
import {
  WRONG_PASSWORD,
  MISSING_SIGNIN,
  BAD_EMAIL,
  SHORT_PASSWORD,
  NO_STUDIO_NAME,
  EMAIL_TAKEN,
  BAD_INVITE,
  BAD_RESET,
  RESET_SENT,
  OWNER_ONLY,
  SIGN_IN_AGAIN,
} from "../src/accounts.js";
import { TOO_MANY } from "../src/limits.js";
import { sendResetCode } from "../src/mail.js";
import { sha256Hex } from "../src/crypto.js";

afterEach(() => vi.restoreAllMocks());

describe("sign-up and sign-in", () => {
  it("answers the token, the account's email and the studio, which ping repeats", async () => {
    const email = `${unique("a")}@example.com`;
    const up = await api("POST", "/api/signup", { body: { studio: "Fjord Films", name: "Ana", email: ` ${email.toUpperCase()} `, password: PASSWORD } });
    expect(up.status).toBe(200);
    expect(up.json.team).toMatchObject({ name: "Fjord Films", role: "owner" });

    const login = await api("POST", "/api/agent/login", {
      body: { email, password: PASSWORD, machine_id: "m1", machine_name: "Studio Mac", platform: "Darwin", app_version: "1.2" },
    });
    expect(login.status).toBe(200);
    expect(login.json.user.email).toBe(email);
    expect(login.json.team).toEqual({ id: up.json.team.id, name: "Fjord Films", role: "owner" });
    expect(login.json.token).toMatch(/^[A-Za-z0-9_-]{43}$/);

    const ping = await api("GET", "/api/agent/ping", { token: login.json.token });
    expect(ping.status).toBe(200);
    expect(ping.json.team.id).toBe(up.json.team.id);
  });

  it("keeps passwords and tokens only as salted hashes", async () => {
    const a = await newStudio();
    const b = await newStudio();
    const users = (await env.DB.prepare("SELECT * FROM users WHERE email IN (?1, ?2)").bind(a.email, b.email).all()).results;
    expect(users).toHaveLength(2);
    for (const u of users) {
      expect(u.pw_iter).toBeGreaterThanOrEqual(100000);
      expect(JSON.stringify(u)).not.toContain(PASSWORD);
    }
    // Same password, different salts, different hashes.
    expect(users[0].pw_salt).not.toBe(users[1].pw_salt);
    expect(users[0].pw_hash).not.toBe(users[1].pw_hash);

    const tokens = (await env.DB.prepare("SELECT hash FROM tokens").all()).results.map((r) => r.hash);
    expect(tokens).not.toContain(a.token);
    expect(tokens).toContain(await sha256Hex(a.token));
  });

  it("gives one token per computer: signing in again on it ends the earlier sign-in", async () => {
    const s = await newStudio({ machine: "mac-1" });
    const again = await signIn(s.email, PASSWORD, "mac-1");
    const other = await signIn(s.email, PASSWORD, "mac-2");
    expect((await api("GET", "/api/agent/ping", { token: s.token })).status).toBe(401);
    expect((await api("GET", "/api/agent/ping", { token: again })).status).toBe(200);
    expect((await api("GET", "/api/agent/ping", { token: other })).status).toBe(200);
  });

  it("ends a sign-in on logout", async () => {
    const s = await newStudio();
    expect((await api("POST", "/api/agent/logout", { token: s.token })).status).toBe(200);
    const ping = await api("GET", "/api/agent/ping", { token: s.token });
    expect(ping.status).toBe(401);
    expect(ping.json).toEqual({ error: SIGN_IN_AGAIN });
  });

  const taken = `${unique("taken")}@example.com`;
  it.each([
    ["no studio name", "/api/signup", { studio: " ", email: "x@example.com", password: PASSWORD }, 400, NO_STUDIO_NAME],
    ["a bad email", "/api/signup", { studio: "S", email: "not-an-email", password: PASSWORD }, 400, BAD_EMAIL],
    ["a short password", "/api/signup", { studio: "S", email: "y@example.com", password: "1234567" }, 400, SHORT_PASSWORD],
    ["a taken email", "/api/signup", { studio: "S", email: taken, password: PASSWORD }, 409, EMAIL_TAKEN],
    ["no password", "/api/agent/login", { email: taken }, 400, MISSING_SIGNIN],
    ["a wrong password", "/api/agent/login", { email: taken, password: "wrong password" }, 400, WRONG_PASSWORD],
    ["an unknown email", "/api/agent/login", { email: "nobody@example.com", password: PASSWORD }, 400, WRONG_PASSWORD],
    ["a wrong invitation code", "/api/join", { code: "AAAA-BBBB-CCCC", email: "z@example.com", password: PASSWORD }, 400, BAD_INVITE],
    ["a body that is not JSON", "/api/agent/login", "{email", 400, "The request body is not valid JSON."],
  ])("refuses %s with {error}", async (_, path, body, status, message) => {
    await api("POST", "/api/signup", { body: { studio: "S", email: taken, password: PASSWORD } });
    const r = await api("POST", path, { body, headers: { "cf-connecting-ip": unique("198.51.100.") } });
    expect(r.status).toBe(status);
    expect(r.json).toEqual({ error: message });
  });
});

describe("sign-in limits", () => {
  it("stops an account after 8 wrong passwords, even with the right one", async () => {
    const s = await newStudio();
    for (let i = 0; i < 8; i++) {
      const r = await api("POST", "/api/agent/login", { body: { email: s.email, password: "nope" }, headers: { "cf-connecting-ip": `10.0.0.${i}` } });
      expect(r.status).toBe(400);
    }
    const r = await api("POST", "/api/agent/login", { body: { email: s.email, password: PASSWORD }, headers: { "cf-connecting-ip": "10.0.1.1" } });
    expect(r.status).toBe(429);
    expect(r.json).toEqual({ error: TOO_MANY });
  });

  it("stops an address after 30 wrong passwords across accounts, and only that address", async () => {
    const s = await newStudio();
    const addr = { "cf-connecting-ip": "203.0.113.7" };
    for (let i = 0; i < 30; i++) {
      await api("POST", "/api/agent/login", { body: { email: `guess${i}@example.com`, password: "nope" }, headers: addr });
    }
    const blocked = await api("POST", "/api/agent/login", { body: { email: s.email, password: PASSWORD }, headers: addr });
    expect(blocked.status).toBe(429);
    const elsewhere = await api("POST", "/api/agent/login", { body: { email: s.email, password: PASSWORD }, headers: { "cf-connecting-ip": "203.0.113.8" } });
    expect(elsewhere.status).toBe(200);
  });

  it("clears an account's failures after a successful sign-in", async () => {
    const s = await newStudio();
    const tryWith = (password) => api("POST", "/api/agent/login", { body: { email: s.email, password }, headers: { "cf-connecting-ip": unique("192.0.2.") } });
    for (let i = 0; i < 7; i++) await tryWith("nope");
    expect((await tryWith(PASSWORD)).status).toBe(200);
    for (let i = 0; i < 7; i++) await tryWith("nope");
    expect((await tryWith(PASSWORD)).status).toBe(200);
  });
});

describe("invitations", () => {
  async function makeCode(token) {
    const r = await api("POST", "/api/agent/invite", { token });
    expect(r.status).toBe(200);
    return r.json.code;
  }

  it("lets a person join the owner's studio once per code, typed in any case", async () => {
    const owner = await newStudio({ studio: "Owner's" });
    const code = await makeCode(owner.token);
    expect(code).toMatch(/^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    const email = `${unique("m")}@example.com`;
    const join = await api("POST", "/api/join", { body: { code: ` ${code.toLowerCase()} `, name: "Mia", email, password: PASSWORD } });
    expect(join.status).toBe(200);
    expect(join.json.team).toEqual({ id: owner.team.id, name: "Owner's", role: "member" });
    const token = await signIn(email, PASSWORD);
    expect((await api("GET", "/api/agent/ping", { token })).json.team.id).toBe(owner.team.id);

    const second = await api("POST", "/api/join", { body: { code, email: `${unique("m")}@example.com`, password: PASSWORD } });
    expect(second.json).toEqual({ error: BAD_INVITE });
    // Members do not hand out codes.
    const byMember = await api("POST", "/api/agent/invite", { token });
    expect(byMember.status).toBe(403);
    expect(byMember.json).toEqual({ error: OWNER_ONLY });
  });

  it("refuses an expired code", async () => {
    const owner = await newStudio();
    const code = await makeCode(owner.token);
    await env.DB.prepare("UPDATE invites SET expires_at = 1 WHERE team_id = ?1").bind(owner.team.id).run();
    const r = await api("POST", "/api/join", { body: { code, email: `${unique("m")}@example.com`, password: PASSWORD } });
    expect(r.json).toEqual({ error: BAD_INVITE });
  });
});

describe("forgotten passwords", () => {
  function codeFrom(spy) {
    const line = spy.mock.calls.map((c) => String(c[0])).find((l) => l.startsWith("password reset code"));
    return /: (\d{8}) /.exec(line)[1];
  }

  it("logs a code without a mail sender; the code sets a new password once", async () => {
    const s = await newStudio();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const forgot = await api("POST", "/api/password/forgot", { body: { email: s.email } });
    expect(forgot.json).toEqual({ ok: true, message: RESET_SENT });
    const code = codeFrom(log);

    const reset = await api("POST", "/api/password/reset", { body: { email: s.email, code, password: "a new password" } });
    expect(reset.status).toBe(200);
    expect((await api("POST", "/api/agent/login", { body: { email: s.email, password: PASSWORD } })).status).toBe(400);
    expect(await signIn(s.email, "a new password")).toBeTruthy();
    const again = await api("POST", "/api/password/reset", { body: { email: s.email, code, password: "third password" } });
    expect(again.json).toEqual({ error: BAD_RESET });
  });

  it("answers an unknown email the same way, and mails nothing", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const r = await api("POST", "/api/password/forgot", { body: { email: `${unique("nobody")}@example.com` } });
    expect(r.json).toEqual({ ok: true, message: RESET_SENT });
    expect(log).not.toHaveBeenCalled();
  });

  it("spends a code after 5 wrong tries", async () => {
    const s = await newStudio();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await api("POST", "/api/password/forgot", { body: { email: s.email } });
    const code = codeFrom(log);
    const wrong = code === "00000000" ? "11111111" : "00000000";
    for (let i = 0; i < 5; i++) {
      const r = await api("POST", "/api/password/reset", { body: { email: s.email, code: wrong, password: "a new password" } });
      expect(r.json).toEqual({ error: BAD_RESET });
    }
    const r = await api("POST", "/api/password/reset", { body: { email: s.email, code, password: "a new password" } });
    expect(r.json).toEqual({ error: BAD_RESET });
  });

  it("sends the code through the configured mail API instead of the log", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const fetchSpy = vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 200 }));
    await sendResetCode({ MAIL_API_KEY: "k", MAIL_FROM: "Plenvik <no-reply@studio.example>" }, "ana@example.com", "12345678", 30);
    expect(log).not.toHaveBeenCalled();
    const [url, init] = fetchSpy.mock.calls[0];
    expect(url).toBe("https://api.resend.com/emails");
    expect(init.headers.authorization).toBe("Bearer k");
    const sent = JSON.parse(init.body);
    expect(sent.to).toEqual(["ana@example.com"]);
    expect(sent.text).toContain("12345678");
  });
});
