// One route table, one place where a failure becomes an answer. Every route
// but the account requests starts by checking the caller's token; the studio
// it names is the only one the route reads or writes.
import { Refusal, json, refusalAnswer } from "./http.js";
import * as accounts from "./accounts.js";
import * as drives from "./drives.js";
import * as views from "./views.js";
import { push } from "./push.js";
import { putThumb, getThumb } from "./thumbs.js";

export const UNKNOWN_ROUTE = "Unknown request.";
export const WRONG_METHOD = "Method not allowed here.";
export const INTERNAL = "Internal error; the details are in the service's log.";
export const HEAVY = "The batch exceeded a storage limit; send smaller batches.";

// method, path, handler, whether a token is needed
const ROUTES = [
  ["POST", "/api/agent/login", accounts.login, false],
  ["POST", "/api/signup", accounts.signup, false],
  ["POST", "/api/join", accounts.join, false],
  ["POST", "/api/password/forgot", accounts.forgot, false],
  ["POST", "/api/password/reset", accounts.reset, false],
  ["GET", "/api/agent/ping", accounts.ping, true],
  ["POST", "/api/agent/invite", accounts.invite, true],
  ["POST", "/api/agent/logout", accounts.logout, true],
  ["POST", "/api/agent/push", push, true],
  ["POST", "/api/agent/thumb", putThumb, true],
  ["GET", "/api/agent/thumb", getThumb, true],
  ["GET", "/api/agent/labels", drives.labels, true],
  ["POST", "/api/agent/labels", drives.setLabel, true],
  ["GET", "/api/agent/drives", drives.drives, true],
  ["GET", "/api/agent/seed", drives.seed, true],
  ["POST", "/api/agent/dedupe", drives.dedupe, true],
  ["GET", "/api/agent/live", views.live, true],
  ["GET", "/api/agent/search", views.search, true],
  ["GET", "/api/agent/folder", views.folder, true],
  ["GET", "/api/agent/deletions", views.deletions, true],
];

function route(method, pathname) {
  const path = pathname.replace(/\/+$/, "");
  const forPath = ROUTES.filter((r) => r[1] === path);
  if (!forPath.length) throw new Refusal(404, UNKNOWN_ROUTE);
  const r = forPath.find((x) => x[0] === method);
  if (!r) throw new Refusal(405, WRONG_METHOD, { allow: forPath.map((x) => x[0]).join(", ") });
  return r;
}

// A storage limit hit by one batch is told apart from other failures, so the
// computer sends smaller batches instead of retrying the same one.
function isHeavy(e) {
  return /too big|TOOBIG|too large|exceeded/i.test(String(e && e.message));
}

export async function handleApi(request, env) {
  try {
    const [, , handler, needsToken] = route(request.method, new URL(request.url).pathname);
    const who = needsToken ? await accounts.authenticate(request, env) : null;
    return await handler(request, env, who);
  } catch (e) {
    if (e instanceof Refusal) return refusalAnswer(e);
    console.error(`${request.method} ${new URL(request.url).pathname} failed: ${e && e.stack ? e.stack : e}`);
    if (isHeavy(e)) return json({ error: HEAVY }, 413);
    return json({ error: INTERNAL }, 500);
  }
}
