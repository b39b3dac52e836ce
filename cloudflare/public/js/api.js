// The phone's calls to the studio's service, with the sign-in kept in this browser.
const TOKEN = "plenvik.token";
const DEVICE = "plenvik.device";

export class SignedOut extends Error {}

export function token() {
  return localStorage.getItem(TOKEN) || "";
}

export function forget() {
  localStorage.removeItem(TOKEN);
}

// One id per browser, so signing in again on this phone replaces its earlier sign-in.
function deviceId() {
  let id = localStorage.getItem(DEVICE);
  if (!id) {
    id = "phone-" + crypto.randomUUID();
    localStorage.setItem(DEVICE, id);
  }
  return id;
}

async function call(method, path, body, withToken = true) {
  const headers = {};
  if (body !== undefined) headers["content-type"] = "application/json";
  if (withToken) headers.authorization = "Bearer " + token();
  const r = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (r.status === 401 && withToken) {
    forget();
    throw new SignedOut("Signed out");
  }
  const data = await r.json().catch(() => null);
  if (!r.ok) throw new Error((data && data.error) || `The service answered ${r.status}.`);
  return data;
}

export const get = (path, params = {}) => {
  const qs = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== undefined && v !== null)).toString();
  return call("GET", qs ? `${path}?${qs}` : path);
};
export const post = (path, body = {}) => call("POST", path, body);

export async function signIn(email, password) {
  const answer = await call(
    "POST",
    "/api/agent/login",
    { email, password, machine_id: deviceId(), machine_name: "Phone", platform: "web", app_version: "phone" },
    false,
  );
  localStorage.setItem(TOKEN, answer.token);
  return answer;
}

export const forgotPassword = (email) => call("POST", "/api/password/forgot", { email }, false);
export const resetPassword = (email, code, password) => call("POST", "/api/password/reset", { email, code, password }, false);

// A thumbnail as an object URL (an <img> cannot send the token itself).
export async function thumbUrl(key) {
  const r = await fetch(`/api/agent/thumb?k=${encodeURIComponent(key)}`, { headers: { authorization: "Bearer " + token() } });
  if (!r.ok) return null;
  return URL.createObjectURL(await r.blob());
}
