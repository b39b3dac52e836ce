// Sends password-reset codes. A studio that sets MAIL_API_KEY and MAIL_FROM
// (see README.md) gets real mail through an HTTP mail API; without them the
// code is written to the Worker's log, which only the account holder can read
// (`wrangler tail`, or the terminal of `wrangler dev`).

export const DEFAULT_MAIL_API = "https://api.resend.com/emails";

export async function sendResetCode(env, email, code, minutes) {
  const text =
    `Your Plenvik password reset code is ${code}\n\n` +
    `Enter it in Plenvik within ${minutes} minutes to choose a new password. ` +
    `If you did not ask for it, ignore this mail.`;
  if (!env.MAIL_API_KEY || !env.MAIL_FROM) {
    console.log(`password reset code for ${email}: ${code} (valid ${minutes} minutes; no mail sender set up)`);
    return;
  }
  const answer = await fetch(env.MAIL_API_URL || DEFAULT_MAIL_API, {
    method: "POST",
    headers: { authorization: `Bearer ${env.MAIL_API_KEY}`, "content-type": "application/json" },
    body: JSON.stringify({ from: env.MAIL_FROM, to: [email], subject: "Your Plenvik reset code", text }),
  });
  if (!answer.ok) {
    // The person is told the same either way; the studio sees why in its log.
    console.error(`reset mail to ${email} failed: HTTP ${answer.status} ${(await answer.text()).slice(0, 200)}`);
  }
}
