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

// Makes (or takes apart) a chain of `depth` folders "d" below `folder`, one level at a time
// from the open parent: its paths are far longer than a call by path takes.
const chainScript = `
import os, sys
top, depth = sys.argv[2], int(sys.argv[3])
if sys.argv[1] == "make":
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(1, depth + 1):
        os.mkdir("d", dir_fd=fd)
        child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
        if i in (2, depth):
            with os.fdopen(os.open("deep.md", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                f.write("- [ ] Deep down\\n")
    os.close(fd)
else:
    parent = os.open(os.path.dirname(top), os.O_RDONLY | os.O_DIRECTORY)
    name = os.path.basename(top)
    while True:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent)
        except FileNotFoundError:
            break
        for e in os.listdir(fd):
            if e != "d":
                os.unlink(e, dir_fd=fd)
        try:
            os.rename("d", ".chain-next", src_dir_fd=fd, dst_dir_fd=parent)
            deeper = True
        except FileNotFoundError:
            deeper = False
        os.close(fd)
        os.rmdir(name, dir_fd=parent)
        if not deeper:
            break
        os.rename(".chain-next", name, src_dir_fd=parent, dst_dir_fd=parent)
`;

async function chain(action, folder, depth = 0) {
  const r = await run("python3", ["-c", chainScript, action, folder, String(depth)]);
  if (r.code !== 0) throw new Error(`the chain could not be ${action === "make" ? "made" : "taken apart"}: ${r.stderr}`);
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
  {
    name: "a 12,000-level chain, a note named in bytes that are not UTF-8 and a FIFO at the log: the program answers, lists the rest and names each",
    run: async ({ home, env }) => {
      const notebook = join(home, "Documents/Orbel");
      const journal = join(notebook, "Journal");
      mkdirSync(join(notebook, "Deep"), { recursive: true });
      mkdirSync(journal, { recursive: true });
      writeFileSync(join(journal, "kept.md"), "Kept for later.\n");
      writeFileSync(Buffer.concat([Buffer.from(`${journal}/caf`), Buffer.from([0xe9]), Buffer.from(".md")]), "- [ ] Latin-1\n");
      writeSettings(env, { onboardingComplete: true, orbelHome: notebook });
      const logs = join(env.XDG_DATA_HOME, "com.kestrum.orbelin/logs");
      mkdirSync(logs, { recursive: true, mode: 0o700 });
      const log = join(logs, "orbelin.log");
      await mkfifo(log);
      await chain("make", join(notebook, "Deep"), 12000);
      try {
        await withProgram({}, async (s) => {
          await settle(s);
          const scan = await hostCall(s, "plugin:fs|scan_files", { path: notebook, suffix: ".md" });
          assert(scan.ok, `the scan failed: ${JSON.stringify(scan).slice(0, 300)}`);
          const listed = scan.value.folders.flatMap((g) => g.files.map((f) => `${g.path}/${f[0]}`));
          assert(listed.includes(join(journal, "kept.md")), "kept.md is listed");
          assert(listed.includes(join(notebook, "Deep/d/d/deep.md")), "the note near the top of the chain is listed");
          assert(!listed.some((p) => p.includes("caf")), `the name that is not UTF-8 is listed: ${listed.filter((p) => p.includes("caf"))}`);
          const errors = scan.value.errors.map((e) => e.error);
          assert(
            errors.some((e) => e.includes("more than 256 folders deep")),
            `the depth is named: ${errors.map((e) => e.slice(-120))}`,
          );
          assert(errors.some((e) => e.includes("not valid UTF-8")), `the name is named: ${errors.map((e) => e.slice(-120))}`);
          // The window answers: the log line is refused by name and the page goes on.
          const logged = await hostCall(s, "append_log", { timestamp: "t", level: "info", message: "a line" });
          assertEqual(
            [logged.ok, logged.error],
            [false, `can't open log: ${log} is not a regular file of this user; nothing is written to it.`],
            "the log line:",
          );
          assert(!pipeHasReader(log), "the log's pipe is held open");
          const nav = await s.findByText("aside.sidebar button", "Journal");
          await nav.click();
          const titles = await waitFor(
            async () => {
              const shown = await s.execute("return [...document.querySelectorAll('.ws-note-open')].map((b) => b.textContent.trim())");
              return shown.length > 0 ? shown : null;
            },
            { timeout: 20000, what: "the notes in the workspace tree" },
          );
          assert(titles.includes("kept"), `the workspace tree shows ${JSON.stringify(titles)}`);
        });
      } finally {
        await chain("remove", join(notebook, "Deep"));
      }
    },
  },
];
