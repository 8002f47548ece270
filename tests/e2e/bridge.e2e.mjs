// The command bridge and the built-in services as the page reaches them: answers of task
// calls issued together, the home-folder scope of the file service, the opener's URL scope,
// and the commands the page may not call.
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, assertEqual, startProgram } from "./webdriver.mjs";

// Posts calls from the page at once and resolves with their answers, in call order.
async function callAll(session, calls) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const h = window.webkit.messageHandlers.orbelin;
     Promise.all(arguments[0].map(([cmd, args]) => Promise.resolve(h.postMessage({ cmd, args }))
       .then((a) => (typeof a === "string" ? JSON.parse(a) : a))
       // WebDriver does not keep an object's key order on the way out; the text does.
       .then((a) => (a && a.ok && a.value && typeof a.value === "object" ? { ...a, text: JSON.stringify(a.value) } : a))
       .catch((e) => ({ ok: false, error: "rejected: " + String(e) }))))
       .then(done, (e) => done([{ ok: false, error: String(e) }]));`,
    [calls],
  );
}

async function withProgram(fn) {
  const session = await startProgram();
  try {
    await session.waitForApp();
    await fn(session);
  } finally {
    await session.close();
  }
}

const refusedText = (answer) => !answer.ok && typeof answer.error === "string" && answer.error.length > 0;

export const tests = [
  {
    name: "capabilities, and two task calls issued together both get their own answers",
    run: ({ home }) =>
      withProgram(async (session) => {
        writeFileSync(join(home, "one.txt"), "first file");
        writeFileSync(join(home, "two.txt"), "second file");
        const [caps, a, b] = await callAll(session, [
          ["get_capabilities", {}],
          ["read_local_file", { path: "~/one.txt" }],
          ["read_local_file", { path: "~/two.txt" }],
        ]);
        assertEqual(caps.text, '{"appleSources":false,"dictation":false,"speech":true,"sync":true,"os":"other"}');
        assert(a.ok && a.value === "first file", `first answer: ${JSON.stringify(a)}`);
        assert(b.ok && b.value === "second file", `second answer: ${JSON.stringify(b)}`);
      }),
  },
  {
    name: "file reads outside the home folder are refused, inside they succeed",
    run: ({ home }) =>
      withProgram(async (session) => {
        const outside = mkdtempSync(join(tmpdir(), "orbelin-outside-"));
        writeFileSync(join(outside, "secret.md"), "outside");
        symlinkSync(outside, join(home, "link-out"));
        mkdirSync(join(home, "notes"), { recursive: true });
        writeFileSync(join(home, "notes", "a.md"), "inside");
        const [inside, direct, viaLink, viaDotDot] = await callAll(session, [
          ["plugin:fs|read_text_file", { path: join(home, "notes", "a.md") }],
          ["plugin:fs|read_text_file", { path: join(outside, "secret.md") }],
          ["plugin:fs|read_text_file", { path: join(home, "link-out", "secret.md") }],
          ["plugin:fs|read_text_file", { path: `${home}/notes/../../${outside.split("/").pop()}/secret.md` }],
        ]);
        assert(inside.ok && inside.value === "inside", `inside: ${JSON.stringify(inside)}`);
        for (const [what, a] of [["direct", direct], ["link", viaLink], ["dot-dot", viaDotDot]]) {
          assert(refusedText(a), `${what} read was not refused: ${JSON.stringify(a)}`);
          assert(!JSON.stringify(a).includes("outside\""), `${what} read leaked the file`);
        }
      }),
  },
  {
    name: "open_url of ftp: and file: addresses, a window hide and a shortcut registration are refused",
    run: () =>
      withProgram(async (session) => {
        const answers = await callAll(session, [
          ["plugin:opener|open_url", { url: "ftp://example.com/file" }],
          ["plugin:opener|open_url", { url: "file:///etc/passwd" }],
          ["plugin:window|hide", {}],
          ["plugin:window|close", {}],
          ["plugin:window|set_title", { value: "x" }],
          ["plugin:global-shortcut|register", { shortcuts: ["Ctrl+Alt+K"] }],
        ]);
        answers.forEach((a, i) => assert(refusedText(a), `call ${i} was not refused: ${JSON.stringify(a)}`));
        const [visible] = await callAll(session, [["plugin:window|is_visible", {}]]);
        assert(visible.ok && visible.value === true, `window should still be visible: ${JSON.stringify(visible)}`);
      }),
  },
];
