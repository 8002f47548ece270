// The command bridge and the built-in services as the page reaches them: answers of task
// calls issued together, the home-folder scope of the file service, the opener's URL scope,
// and the commands the page may not call.
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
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

// Every entry below `root` with its bytes (or "<folder>"), as one text.
function snapshot(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const shown = rel ? `${rel}/${name}` : name;
      if (lstatSync(path).isDirectory()) {
        out.push(`${shown}: <folder>`);
        walk(path, shown);
      } else out.push(`${shown}: ${readFileSync(path, "latin1")}`);
    }
  };
  walk(root, "");
  return out.join("\n");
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
    name: "with a folder missing on the way, every file call the page makes acts on the named path or fails",
    run: ({ home }) =>
      withProgram(async (session) => {
        const nb = join(home, "nb");
        mkdirSync(join(nb, "Journal"), { recursive: true });
        writeFileSync(join(nb, "keep.md"), "nb keep");
        writeFileSync(join(nb, "Journal", "X.md"), "journal x");
        const before = snapshot(nb);
        const enoent = ": No such file or directory.";
        for (const gap of ["/gone", "/gone/sub"]) {
          const file = `${nb}${gap}/keep.md`;
          const note = `${nb}/Journal${gap}/X.md`;
          const folder = `${nb}${gap}/Journal`;
          const cases = [
            ["plugin:fs|read_text_file", { path: note }, `Could not read ${note}${enoent}`],
            ["plugin:fs|read_file", { path: file }, `Could not read ${file}${enoent}`],
            ["plugin:fs|read_dir", { path: folder }, `Could not read the folder ${folder}${enoent}`],
            ["plugin:fs|scan_files", { path: folder, skip: [], suffix: ".md" }, `Could not read the folder ${folder}${enoent}`],
            ["plugin:fs|write_text_file", { path: note, contents: "lost" }, `Could not write ${note}${enoent}`],
            ["plugin:fs|write_text_file", { path: file, contents: "lost", append: true }, `Could not write ${file}${enoent}`],
            ["plugin:fs|mkdir", { path: `${nb}${gap}/B`, recursive: false }, `Could not create the folder ${nb}${gap}/B${enoent}`],
            ["plugin:fs|remove", { path: file, recursive: true }, `Could not remove ${file}${enoent}`],
            ["plugin:fs|remove", { path: folder, recursive: true }, `Could not remove ${folder}${enoent}`],
            ["plugin:fs|rename", { oldPath: note, newPath: `${nb}/moved.md` }, `Could not rename ${note}${enoent}`],
            ["plugin:fs|rename", { oldPath: `${nb}/keep.md`, newPath: file }, `Could not rename ${nb}/keep.md${enoent}`],
            ["plugin:fs|copy_file", { fromPath: note, toPath: `${nb}/copy.md` }, `Could not read ${note}${enoent}`],
            ["plugin:fs|copy_file", { fromPath: `${nb}/keep.md`, toPath: file }, `Could not write ${file}${enoent}`],
          ];
          for (const [cmd, args, text] of cases) {
            const [a] = await callAll(session, [[cmd, args]]);
            assert(!a.ok && a.error === text, `${cmd} ${JSON.stringify(args)} answered ${JSON.stringify(a)}`);
            assertEqual(snapshot(nb), before, `${cmd} ${JSON.stringify(args)} changed the notebook`);
          }
          const [existsFile, existsFolder, batch] = await callAll(session, [
            ["plugin:fs|exists", { path: file }],
            ["plugin:fs|exists", { path: folder }],
            ["plugin:fs|read_text_files", { paths: [note, `${nb}/keep.md`] }],
          ]);
          assert(existsFile.ok && existsFile.value === false, `exists ${file}: ${JSON.stringify(existsFile)}`);
          assert(existsFolder.ok && existsFolder.value === false, `exists ${folder}: ${JSON.stringify(existsFolder)}`);
          assert(batch.ok && batch.value[0].error === `Could not read ${note}${enoent}` && batch.value[0].text === undefined,
            `batch read: ${JSON.stringify(batch)}`);
          assert(batch.value[1].text === "nb keep", `batch read of the note that is there: ${JSON.stringify(batch)}`);
          // The page makes its folders with `recursive`: exactly the named one appears.
          const [made] = await callAll(session, [["plugin:fs|mkdir", { path: `${nb}${gap}/B`, recursive: true }]]);
          assert(made.ok && existsSync(`${nb}${gap}/B`) && !existsSync(`${nb}/B`), `recursive mkdir: ${JSON.stringify(made)}`);
          rmSync(join(nb, "gone"), { recursive: true });
          assertEqual(snapshot(nb), before);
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
