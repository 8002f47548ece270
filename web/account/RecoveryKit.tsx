// The recovery kit: one standalone HTML page holding the recovery code, for printing or
// keeping in the user's own safe storage. No scripts, no outside resources.

export function escapeKitHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

const style = [
  'body{font-family:system-ui,"Helvetica Neue",Arial,sans-serif;background:#fff;color:#000;max-width:640px;margin:48px auto;padding:0 24px;line-height:1.55}',
  "h1{font-size:24px;margin:0 0 4px}",
  ".meta{color:#555;font-size:14px;margin:0 0 28px}",
  ".code{font-family:ui-monospace,Menlo,Monaco,monospace;font-size:22px;letter-spacing:2px;border:2px solid #000;border-radius:8px;padding:20px 16px;text-align:center;word-break:break-all;margin:24px 0}",
  "p,li{font-size:15px}",
  "ol{padding-left:22px}",
  "b{font-weight:600}",
].join("");

/** The kit's HTML text for a recovery code and the account's e-mail (null when unknown). */
export function recoveryKitHtml(code: string, email: string | null | undefined, now: Date = new Date()): string {
  const date = now.toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" });
  const account = email ? `Account: ${escapeKitHtml(email)} &middot; ` : "";
  const intro = [
    "This recovery code is the",
    "<b>only way</b>",
    "to get your notebook back if you lose",
    "every device. Your notebook is encrypted before it ever leaves your computer, so Orbelin cannot",
    "reset this code, look it up, or make a replacement — this page is the only spare key.",
  ].join(" ");
  const keep = [
    "Keep this page somewhere safe: print it for a drawer, or store the file in your own",
    "secure storage. Anyone with this code and access to your account can read your notebook.",
  ].join(" ");
  return [
    "<!DOCTYPE html>",
    '<html lang="en">',
    "<head>",
    '<meta charset="utf-8">',
    "<title>Orbelin Recovery Kit</title>",
    `<style>${style}</style>`,
    "</head>",
    "<body>",
    "<h1>Orbelin Recovery Kit</h1>",
    `<p class="meta">${account}Generated ${date}</p>`,
    `<p>${intro}</p>`,
    `<div class="code">${escapeKitHtml(code)}</div>`,
    `<p>${keep}</p>`,
    "<p><b>To recover on a new computer:</b></p>",
    "<ol>",
    "<li>Open Orbelin on the new computer and connect your Orbelin account.</li>",
    "<li>Go to Settings &rarr; Orbel Sync &rarr; &ldquo;Restore from a recovery code&rdquo;.</li>",
    "<li>Type the code above. Your notebook downloads and decrypts on your computer.</li>",
    "</ol>",
    "</body>",
    "</html>",
    "",
  ].join("\n");
}
