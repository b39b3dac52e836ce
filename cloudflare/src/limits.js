// Counts of failed or costly account requests in 15-minute windows; a limit
// applies to the current and the previous window together, so attempts
// cannot be doubled up around a window's end.
import { Refusal } from "./http.js";

export const WINDOW_SECONDS = 15 * 60;

// How many counted requests each scope allows per window.
export const LIMITS = {
  "signin-email": 8, // wrong passwords for one account
  "signin-addr": 30, // wrong passwords from one address, whatever the account
  "join-addr": 10, // wrong invitation codes from one address
  "signup-addr": 10, // studios created from one address
  "forgot-email": 3, // reset codes mailed to one account
  "forgot-addr": 10,
  "reset-addr": 20, // wrong reset codes from one address
};

export const TOO_MANY = "Too many attempts. Try again in 30 minutes.";

function windowNow() {
  return Math.floor(Date.now() / 1000 / WINDOW_SECONDS);
}

// Refuses with 429 when any of the (scope, key) pairs has used up its window.
export async function checkLimits(db, pairs) {
  const win = windowNow();
  for (const [scope, key] of pairs) {
    const row = await db
      .prepare("SELECT coalesce(sum(count), 0) AS n FROM attempts WHERE scope = ?1 AND key = ?2 AND win >= ?3")
      .bind(scope, key, win - 1)
      .first();
    if (row.n >= LIMITS[scope]) throw new Refusal(429, TOO_MANY, { "retry-after": String(2 * WINDOW_SECONDS) });
  }
}

export function countStatements(db, pairs) {
  const win = windowNow();
  return pairs.map(([scope, key]) =>
    db
      .prepare(
        "INSERT INTO attempts (scope, key, win, count) VALUES (?1, ?2, ?3, 1) " +
          "ON CONFLICT (scope, key, win) DO UPDATE SET count = count + 1",
      )
      .bind(scope, key, win),
  );
}

export async function count(db, pairs) {
  // Old windows are dropped here, so the table stays small without a schedule.
  await db.batch([
    ...countStatements(db, pairs),
    db.prepare("DELETE FROM attempts WHERE win < ?1").bind(windowNow() - 1),
  ]);
}

export async function forget(db, scope, key) {
  await db.prepare("DELETE FROM attempts WHERE scope = ?1 AND key = ?2").bind(scope, key).run();
}
