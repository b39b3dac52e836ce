// Accounts: sign-in, new studios, invitations, forgotten passwords, and the
// token check every other route starts with.
import { Refusal, json, readJsonObject, field, nowIso, nowSeconds, callerAddress } from "./http.js";
import {
  hashPassword,
  passwordMatches,
  pbkdf2,
  randomBytes,
  PBKDF2_ITERATIONS,
  sha256Hex,
  newToken,
  newId,
  newInviteCode,
  normalCode,
  newResetCode,
} from "./crypto.js";
import { checkLimits, count, forget } from "./limits.js";
import { sendResetCode } from "./mail.js";

export const SIGN_IN_AGAIN = "This sign-in is no longer valid. Sign in again.";
export const WRONG_PASSWORD = "Wrong email or password.";
export const MISSING_SIGNIN = "Enter your email and password.";
export const BAD_EMAIL = "Enter a valid email address.";
export const SHORT_PASSWORD = "Choose a password of at least 8 characters.";
export const LONG_PASSWORD = "Choose a password of at most 200 characters.";
export const NO_STUDIO_NAME = "Enter the studio's name.";
export const EMAIL_TAKEN = "An account with this email already exists. Sign in instead.";
export const BAD_INVITE = "That invitation code is not valid or has expired. Ask the studio's owner for a new one.";
export const BAD_RESET = "That reset code is wrong or has expired. Ask for a new one.";
export const RESET_SENT = "If an account exists for that email, a reset code is on its way. It is valid for 30 minutes.";
export const OWNER_ONLY = "Only the studio's owner can make invitation codes.";

const ACCOUNT_BODY_LIMIT = 16 * 1024;
const TOO_LARGE = "The request is too large.";
const RESET_MINUTES = 30;
const RESET_TRIES = 5;
const INVITE_DAYS = 7;
const TEXT_MAX = 200;

function readForm(request) {
  return readJsonObject(request, ACCOUNT_BODY_LIMIT, TOO_LARGE);
}

function emailOf(body) {
  return field(body, "email").toLowerCase();
}

function checkEmail(email) {
  if (email.length > TEXT_MAX || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) throw new Refusal(400, BAD_EMAIL);
}

// Passwords are taken as typed (never trimmed).
function passwordOf(body) {
  return typeof body.password === "string" ? body.password : "";
}

function checkNewPassword(password) {
  if (password.length < 8) throw new Refusal(400, SHORT_PASSWORD);
  if (password.length > TEXT_MAX) throw new Refusal(400, LONG_PASSWORD);
}

// A form that sets a password (sign-up, join, reset): email and new password checked.
async function readPasswordForm(request) {
  const body = await readForm(request);
  const email = emailOf(body);
  const password = passwordOf(body);
  checkEmail(email);
  checkNewPassword(password);
  return { body, email, password, addr: callerAddress(request) };
}

function short(text) {
  return typeof text === "string" ? text.trim().slice(0, TEXT_MAX) : null;
}

export function teamRecord(row) {
  return { id: row.team_id, name: row.team_name, role: row.role };
}

const USER_BY_EMAIL =
  "SELECT u.id, u.team_id, u.email, u.name, u.role, u.pw_salt, u.pw_hash, u.pw_iter, t.name AS team_name " +
  "FROM users u JOIN teams t ON t.id = u.team_id WHERE u.email = ?1";

// POST /api/agent/login: {email, password, machine_id, machine_name, platform, app_version}
export async function login(request, env) {
  const body = await readForm(request);
  const email = emailOf(body);
  const password = passwordOf(body);
  if (!email || !password) throw new Refusal(400, MISSING_SIGNIN);
  const addr = callerAddress(request);
  const pairs = [["signin-email", email], ["signin-addr", addr]];
  await checkLimits(env.DB, pairs);
  const user = await env.DB.prepare(USER_BY_EMAIL).bind(email).first();
  // An unknown email costs the same hashing time as a known one.
  const ok = user ? await passwordMatches(password, user) : (await pbkdf2(password, randomBytes(16), PBKDF2_ITERATIONS), false);
  if (!ok) {
    await count(env.DB, pairs);
    throw new Refusal(400, WRONG_PASSWORD);
  }
  await forget(env.DB, "signin-email", email);
  const token = await issueToken(env.DB, user, body);
  return json({ token, user: { email: user.email, name: user.name }, team: teamRecord(user) });
}

// A new token for this sign-in; an earlier sign-in of the same computer by the
// same person is replaced.
async function issueToken(db, user, device) {
  const token = newToken();
  const machineId = short(device.machine_id) || null;
  const statements = [];
  if (machineId) {
    statements.push(db.prepare("DELETE FROM tokens WHERE user_id = ?1 AND machine_id = ?2").bind(user.id, machineId));
  }
  statements.push(
    db
      .prepare(
        "INSERT INTO tokens (hash, user_id, team_id, machine_id, machine_name, platform, app_version, created_at) " +
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      )
      .bind(await sha256Hex(token), user.id, user.team_id, machineId, short(device.machine_name), short(device.platform), short(device.app_version), nowIso()),
  );
  await db.batch(statements);
  return token;
}

function insertUser(db, { id, teamId, email, name, role, pw }) {
  return db
    .prepare(
      "INSERT INTO users (id, team_id, email, name, role, pw_salt, pw_hash, pw_iter, created_at) " +
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    )
    .bind(id, teamId, email, name, role, pw.pw_salt, pw.pw_hash, pw.pw_iter, nowIso());
}

async function refuseTakenEmail(db, email) {
  const row = await db.prepare("SELECT 1 AS x FROM users WHERE email = ?1").bind(email).first();
  if (row) throw new Refusal(409, EMAIL_TAKEN);
}

// Two sign-ups with one email at once: the second insert fails on UNIQUE.
function takenOnConflict(e) {
  if (String(e && e.message).includes("UNIQUE")) throw new Refusal(409, EMAIL_TAKEN);
  throw e;
}

// POST /api/signup: {studio, name, email, password}; the owner's account and the studio.
export async function signup(request, env) {
  const { body, email, password, addr } = await readPasswordForm(request);
  const studio = field(body, "studio").slice(0, TEXT_MAX);
  if (!studio) throw new Refusal(400, NO_STUDIO_NAME);
  await checkLimits(env.DB, [["signup-addr", addr]]);
  await count(env.DB, [["signup-addr", addr]]);
  await refuseTakenEmail(env.DB, email);
  const teamId = newId();
  const pw = await hashPassword(password);
  await env.DB.batch([
    env.DB.prepare("INSERT INTO teams (id, name, created_at) VALUES (?1, ?2, ?3)").bind(teamId, studio, nowIso()),
    insertUser(env.DB, { id: newId(), teamId, email, name: short(body.name), role: "owner", pw }),
  ]).catch(takenOnConflict);
  return json({ ok: true, team: { id: teamId, name: studio, role: "owner" } });
}

// POST /api/join: {code, name, email, password}; a member's account in the code's studio.
export async function join(request, env) {
  const { body, email, password, addr } = await readPasswordForm(request);
  await checkLimits(env.DB, [["join-addr", addr]]);
  const codeHash = await sha256Hex(normalCode(field(body, "code")));
  const invite = await env.DB.prepare(
    "SELECT i.team_id, t.name AS team_name FROM invites i JOIN teams t ON t.id = i.team_id " +
      "WHERE i.hash = ?1 AND i.used_by IS NULL AND i.expires_at > ?2",
  )
    .bind(codeHash, nowSeconds())
    .first();
  if (!invite) {
    await count(env.DB, [["join-addr", addr]]);
    throw new Refusal(400, BAD_INVITE);
  }
  await refuseTakenEmail(env.DB, email);
  const userId = newId();
  const pw = await hashPassword(password);
  // The code is claimed and the account made in one transaction; a code
  // claimed by someone else in between leaves the insert with nothing to add.
  const results = await env.DB.batch([
    env.DB.prepare("UPDATE invites SET used_by = ?1 WHERE hash = ?2 AND used_by IS NULL").bind(userId, codeHash),
    env.DB.prepare(
      "INSERT INTO users (id, team_id, email, name, role, pw_salt, pw_hash, pw_iter, created_at) " +
        "SELECT ?1, team_id, ?2, ?3, 'member', ?4, ?5, ?6, ?7 FROM invites WHERE hash = ?8 AND used_by = ?1",
    ).bind(userId, email, short(body.name), pw.pw_salt, pw.pw_hash, pw.pw_iter, nowIso(), codeHash),
  ]).catch(takenOnConflict);
  if (results[1].meta.changes !== 1) throw new Refusal(400, BAD_INVITE);
  return json({ ok: true, team: { id: invite.team_id, name: invite.team_name, role: "member" } });
}

// POST /api/password/forgot: {email}. The answer never tells whether the account exists.
export async function forgot(request, env) {
  const body = await readForm(request);
  const email = emailOf(body);
  checkEmail(email);
  const pairs = [["forgot-email", email], ["forgot-addr", callerAddress(request)]];
  await checkLimits(env.DB, pairs);
  await count(env.DB, pairs);
  const user = await env.DB.prepare("SELECT id FROM users WHERE email = ?1").bind(email).first();
  if (user) {
    const code = newResetCode();
    await env.DB.prepare(
      "INSERT INTO resets (user_id, code_hash, expires_at, tries) VALUES (?1, ?2, ?3, 0) " +
        "ON CONFLICT (user_id) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, tries = 0",
    )
      .bind(user.id, await sha256Hex(code), nowSeconds() + RESET_MINUTES * 60)
      .run();
    await sendResetCode(env, email, code, RESET_MINUTES);
  }
  return json({ ok: true, message: RESET_SENT });
}

// POST /api/password/reset: {email, code, password}
export async function reset(request, env) {
  const { body, email, password, addr } = await readPasswordForm(request);
  await checkLimits(env.DB, [["reset-addr", addr]]);
  const row = await env.DB.prepare(
    "SELECT r.user_id, r.code_hash, r.expires_at, r.tries FROM resets r JOIN users u ON u.id = r.user_id WHERE u.email = ?1",
  )
    .bind(email)
    .first();
  const given = await sha256Hex(field(body, "code").replace(/\s/g, ""));
  const valid = row && row.expires_at > nowSeconds() && row.tries < RESET_TRIES && row.code_hash === given;
  if (!valid) {
    await count(env.DB, [["reset-addr", addr]]);
    if (row) await env.DB.prepare("UPDATE resets SET tries = tries + 1 WHERE user_id = ?1").bind(row.user_id).run();
    throw new Refusal(400, BAD_RESET);
  }
  const pw = await hashPassword(password);
  await env.DB.batch([
    env.DB.prepare("UPDATE users SET pw_salt = ?1, pw_hash = ?2, pw_iter = ?3 WHERE id = ?4").bind(pw.pw_salt, pw.pw_hash, pw.pw_iter, row.user_id),
    env.DB.prepare("DELETE FROM resets WHERE user_id = ?1").bind(row.user_id),
  ]);
  await forget(env.DB, "signin-email", email);
  return json({ ok: true });
}

// The signed-in caller, or a 401 before anything of the studio is read.
export async function authenticate(request, env) {
  const header = request.headers.get("authorization") || "";
  const m = /^Bearer ([A-Za-z0-9_-]{20,200})$/.exec(header.trim());
  if (!m) throw new Refusal(401, SIGN_IN_AGAIN);
  const hash = await sha256Hex(m[1]);
  const who = await env.DB.prepare(
    "SELECT k.hash, k.user_id, k.team_id, k.machine_id, u.email, u.name, u.role, t.name AS team_name " +
      "FROM tokens k JOIN users u ON u.id = k.user_id JOIN teams t ON t.id = k.team_id WHERE k.hash = ?1",
  )
    .bind(hash)
    .first();
  if (!who) throw new Refusal(401, SIGN_IN_AGAIN);
  return who;
}

// GET /api/agent/ping
export async function ping(request, env, who) {
  return json({ ok: true, team: teamRecord(who), user: { email: who.email, name: who.name } });
}

// POST /api/agent/invite: a new single-use code for the caller's studio.
export async function invite(request, env, who) {
  if (who.role !== "owner") throw new Refusal(403, OWNER_ONLY);
  const code = newInviteCode();
  const expires = nowSeconds() + INVITE_DAYS * 86400;
  await env.DB.prepare("INSERT INTO invites (hash, team_id, made_by, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)")
    .bind(await sha256Hex(normalCode(code)), who.team_id, who.user_id, nowIso(), expires)
    .run();
  return json({ code, expires_at: nowIso(expires * 1000) });
}

// POST /api/agent/logout: forgets the token in use.
export async function logout(request, env, who) {
  await env.DB.prepare("DELETE FROM tokens WHERE hash = ?1").bind(who.hash).run();
  return json({ ok: true });
}
