// The host's safety limits as the real program shows them: odd files refused at once through
// the bridge, a notebook scan that survives link loops and pipes, remote Markdown pictures
// shown as links, and the page's Content-Security-Policy in force.
import { closeSync, constants, mkdirSync, openSync, statSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, hostCall, run, settleDailySetup, startProgram, waitFor } from "./webdriver.mjs";

function writeSettings(env, settings) {
  const dir = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "settings.json"), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

async function mkfifo(path) {
  const r = await run("mkfifo", [path]);
  if (r.code !== 0) throw new Error(`mkfifo failed: ${r.stderr}`);
}

// True when some process holds the pipe open for reading.
function pipeHasReader(path) {
  try {
    closeSync(openSync(path, constants.O_WRONLY | constants.O_NONBLOCK));
    return true;
  } catch (e) {
    if (e.code === "ENXIO") return false;
    throw e;
  }
}

async function withProgram(env, fn) {
  const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory", ...env } });
  try {
    await s.waitForApp();
    await fn(s);
  } finally {
    await s.close();
  }
}

async function settle(s) {
  await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 20000, what: "the sidebar" });
  await settleDailySetup(s);
}

export const tests = [
  {
    name: "a named pipe and a file above the size cap are refused at once with clear errors",
    run: ({ home }) =>
      withProgram({}, async (s) => {
        const pipe = join(home, "x.md");
        await mkfifo(pipe);
        const big = join(home, "big.bin");
        writeFileSync(big, "");
        truncateSync(big, 64 * 1024 * 1024 + 1);
        const pipeText = `Could not read ${pipe}: it is not a regular file.`;
        const bigText = `Could not read ${big}: the file is 67,108,865 bytes, more than the limit of 67,108,864 bytes.`;
        for (const [cmd, args, text] of [
          ["plugin:fs|read_text_file", { path: pipe }, pipeText],
          ["plugin:fs|read_file", { path: pipe }, pipeText],
          ["plugin:fs|read_text_file", { path: big }, bigText],
          ["plugin:fs|copy_file", { fromPath: big, toPath: join(home, "copy.bin") }, bigText],
        ]) {
          const answer = await hostCall(s, cmd, args);
          assertEqual([answer.ok, answer.error], [false, text], `${cmd} ${JSON.stringify(args)}:`);
        }
        assert(!pipeHasReader(pipe), "the pipe is held open");
      }),
  },
  {
    name: "a notebook with a link loop and a pipe is listed; a remote picture is a link; the CSP holds",
    run: ({ home, env }) => {
      const notebook = join(home, "Documents/Orbel");
      const journal = join(notebook, "Journal");
      mkdirSync(journal, { recursive: true });
      writeFileSync(
        join(journal, "remote.md"),
        "Before.\n\n![x](https://example.invalid/p.png)\n\n![local](data:image/png;base64,iVBORw0KGgo=)\n",
      );
      symlinkSync(".", join(journal, "loop"));
      symlinkSync("..", join(journal, "up"));
      writeSettings(env, { onboardingComplete: true, orbelHome: notebook });
      return mkfifo(join(journal, "x.md")).then(() =>
        withProgram({}, async (s) => {
          await settle(s);
          const nav = await s.findByText("aside.sidebar button", "Journal");
          assert(nav, "the Journal button");
          await nav.click();
          const titles = await waitFor(
            async () => {
              const shown = await s.execute("return [...document.querySelectorAll('.ws-note-open')].map((b) => b.textContent.trim())");
              return shown.includes("remote") ? shown : null;
            },
            { timeout: 20000, what: "the note in the workspace tree" },
          );
          assertEqual(titles, ["remote"], "notes of the workspace:");
          await s.execute("[...document.querySelectorAll('.ws-note-open')].find((b) => b.textContent.trim() === 'remote').click(); return true;");
          await waitFor(() => s.execute("return !!document.querySelector('.note-view-body a[data-image-link]')"), {
            what: "the note's picture link",
          });
          const view = await s.execute(
            `const body = document.querySelector('.note-view-body');
             return {
               outside: [...document.images].map((i) => i.src).filter((src) => !/^(app:\\/\\/localhost\\/|data:|blob:)/.test(src)),
               link: body.querySelector('a[data-image-link]').textContent,
             };`,
          );
          assertEqual([view.outside, view.link], [[], "x"], "pictures of the note:");
          assert(!pipeHasReader(join(journal, "x.md")), "the pipe is held open");

          // An inline script put into the page does not run, and the page reports why. An
          // inline script runs as it is inserted, so whether it ran is known at once; the
          // report comes as an event.
          const csp = await s.executeAsync(
            `const done = arguments[arguments.length - 1];
             const seen = [];
             document.addEventListener('securitypolicyviolation', (e) => {
               seen.push(e.effectiveDirective);
               if (e.effectiveDirective.startsWith('script-src')) done({ ran: window.__inlineRan === true, seen });
             });
             const el = document.createElement('script');
             el.textContent = 'window.__inlineRan = true;';
             document.head.appendChild(el);
             if (window.__inlineRan === true) done({ ran: true, seen });`,
          );
          assertEqual(csp.ran, false, "the inline script ran:");
          assert(csp.seen.some((d) => d.startsWith("script-src")), `violations: ${JSON.stringify(csp.seen)}`);

          // The web view keeps a copy of the settings in its local storage: its folder is private.
          const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
          for (const dir of [data, join(data, "webview")]) assertEqual(statSync(dir).mode & 0o777, 0o700, `${dir} mode:`);
        }),
      );
    },
  },
];
