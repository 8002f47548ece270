// web/host over a fake bridge: the message form, answers and rejections, events, and the
// service modules' command names and arguments.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Message = { cmd: string; args?: Record<string, unknown> };
type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

let sent: Message[] = [];
let answer: (m: Message) => Answer = () => ({ ok: true, value: null });

async function loadHost(withBridge = true) {
  vi.resetModules();
  sent = [];
  if (withBridge) {
    window.webkit = {
      messageHandlers: {
        orbelin: {
          postMessage: async (m: Message) => {
            sent.push(m);
            return answer(m);
          },
        },
      },
    };
  } else {
    delete window.webkit;
  }
  return import("./index");
}

const event = (name: string, payload: unknown) => window.__orbelinEvent?.({ event: name, payload });

beforeEach(() => {
  answer = () => ({ ok: true, value: null });
});
afterEach(() => {
  delete window.webkit;
});

describe("bridge", () => {
  it("is in the desktop shell exactly when the handler exists", async () => {
    expect((await loadHost(true)).inDesktopShell).toBe(true);
    const outside = await loadHost(false);
    expect(outside.inDesktopShell).toBe(false);
    await expect(outside.invoke("get_capabilities")).rejects.toBe(outside.notInDesktopShell);
  });

  it("posts {cmd, args}, resolves with the value and rejects with the error text", async () => {
    const host = await loadHost();
    answer = (m) =>
      m.cmd === "read_local_file" ? { ok: false, error: "no file or folder at /x" } : { ok: true, value: { a: 1 } };
    await expect(host.invoke("get_capabilities")).resolves.toEqual({ a: 1 });
    await expect(host.invoke("read_local_file", { path: "/x" })).rejects.toBe("no file or folder at /x");
    expect(sent).toEqual([{ cmd: "get_capabilities" }, { cmd: "read_local_file", args: { path: "/x" } }]);
  });

  it("two calls at once each get their own answer", async () => {
    const host = await loadHost();
    answer = (m) => ({ ok: true, value: m.args?.path });
    const [a, b] = await Promise.all([
      host.invoke("read_local_file", { path: "one" }),
      host.invoke("read_local_file", { path: "two" }),
    ]);
    expect([a, b]).toEqual(["one", "two"]);
  });

  it("a kept file comes whole from its own handler, base64 to bytes; anything else it answers is no file", async () => {
    const host = await loadHost();
    const bytes = new Uint8Array([0x22, 0xc3, 0xa9, 0x00, 0x0a, 0xff]);
    const asked: unknown[] = [];
    const answers: Record<string, unknown> = { "a.jsonl": btoa(String.fromCharCode(...bytes)), "b.jsonl": null, "c.jsonl": { text: "x" } };
    window.webkit!.messageHandlers!.orbelinKept = {
      postMessage: async (name: string) => {
        asked.push(name);
        if (name === "d.jsonl") throw new Error("gone");
        return answers[name];
      },
    };
    expect(await host.readKeptFile("a.jsonl")).toEqual(bytes);
    for (const name of ["b.jsonl", "c.jsonl", "d.jsonl"]) expect(await host.readKeptFile(name)).toBeNull();
    expect(asked).toEqual(["a.jsonl", "b.jsonl", "c.jsonl", "d.jsonl"]);
    expect(sent).toEqual([]);
  });

  it("fans events out to listeners until they unlisten; a throwing listener does not stop others", async () => {
    const host = await loadHost();
    const seen: unknown[] = [];
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await host.listen("tray://run-daily-setup", () => {
      throw new Error("boom");
    });
    const stop = await host.listen<string>("tray://run-daily-setup", (e) => seen.push(e.payload));
    event("tray://run-daily-setup", null);
    event("other", 1);
    stop();
    event("tray://run-daily-setup", "late");
    expect(seen).toEqual([null]);
    await host.emit("custom", { x: 1 });
    expect(sent.at(-1)).toEqual({ cmd: "plugin:event|emit", args: { event: "custom", payload: { x: 1 } } });
  });
});

describe("services", () => {
  it("call the granted plugin commands with their arguments", async () => {
    const host = await loadHost();
    answer = (m) => ({ ok: true, value: m.cmd === "plugin:fs|read_file" ? "aGk=" : "v" });
    await host.path.appDataDir();
    await host.path.homeDir();
    await host.path.join("/a", "b");
    await host.fs.writeTextFile("/h/s.json", "{}", { mode: 0o600 });
    await host.fs.mkdir("/h/d", { recursive: true });
    await host.fs.rename("/h/a", "/h/b");
    expect(Array.from(await host.fs.readFile("/h/img.png"))).toEqual([104, 105]);
    await host.opener.openUrl("https://example.com");
    await host.dialog.open({ directory: true, title: "Select your notebook folder" });
    await host.appWindow.startDragging();
    await host.appWindow.toggleMaximize();
    expect(sent).toEqual([
      { cmd: "plugin:path|resolve_directory", args: { directory: "appData" } },
      { cmd: "plugin:path|resolve_directory", args: { directory: "home" } },
      { cmd: "plugin:path|join", args: { paths: ["/a", "b"] } },
      { cmd: "plugin:fs|write_text_file", args: { path: "/h/s.json", contents: "{}", mode: 0o600 } },
      { cmd: "plugin:fs|mkdir", args: { path: "/h/d", recursive: true } },
      { cmd: "plugin:fs|rename", args: { oldPath: "/h/a", newPath: "/h/b" } },
      { cmd: "plugin:fs|read_file", args: { path: "/h/img.png" } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.com" } },
      { cmd: "plugin:dialog|open", args: { directory: true, title: "Select your notebook folder" } },
      { cmd: "plugin:window|start_dragging" },
      { cmd: "plugin:window|internal_toggle_maximize" },
    ]);
  });

  it("a folder scan gives the host's groups back as one list of files in scan order", async () => {
    const host = await loadHost();
    answer = () => ({
      ok: true,
      value: {
        folders: [
          { path: "/h/nb", files: [["a.md", 3, 1.5]] },
          { path: "/h/nb/B", files: [["b.md", 4, 2, 2.5, 81], ["c.md", 5, 3.25]] },
          { path: "/h/nb", files: [["z.md", 6, 4], ["shared.md", 7, 5, 5.5, 90, "/h/elsewhere/shared.md"]] },
        ],
        errors: [{ path: "/h/nb/locked", error: "denied" }],
      },
    });
    expect(await host.fs.scanFiles("/h/nb", { skip: [".git"], suffix: ".md" })).toEqual({
      files: [
        { path: "/h/nb/a.md", name: "a.md", size: 3, mtime: 1.5 },
        { path: "/h/nb/B/b.md", name: "b.md", size: 4, mtime: 2, ctime: 2.5, ino: 81 },
        { path: "/h/nb/B/c.md", name: "c.md", size: 5, mtime: 3.25 },
        { path: "/h/nb/z.md", name: "z.md", size: 6, mtime: 4 },
        { path: "/h/nb/shared.md", name: "shared.md", size: 7, mtime: 5, ctime: 5.5, ino: 90, target: "/h/elsewhere/shared.md" },
      ],
      errors: [{ path: "/h/nb/locked", error: "denied" }],
    });
    expect(sent).toEqual([{ cmd: "plugin:fs|scan_files", args: { path: "/h/nb", skip: [".git"], suffix: ".md" } }]);
  });

  it("a whole-file write hands what it read on as `expect` and answers the new stat, change time and inode included", async () => {
    const host = await loadHost();
    answer = () => ({ ok: true, value: { size: 3, mtime: 7.5, ctime: 7.25, ino: 12 } });
    expect(await host.fs.replaceTextFile("/h/n.md", "new", { size: 1, mtime: 2, ctime: 3, ino: 4 })).toEqual({ size: 3, mtime: 7.5, ctime: 7.25, ino: 12 });
    answer = () => ({ ok: true, value: { size: 3, mtime: 7.5 } });
    expect(await host.fs.replaceTextFile("/h/n.md", "new", { size: 1, mtime: 2 })).toEqual({ size: 3, mtime: 7.5 });
    await host.fs.replaceTextFile("/h/n.md", "new", { sha256: "ab".repeat(32) });
    await host.fs.replaceTextFile("/h/n.md", "new", "absent", { mode: 0o600 });
    await host.fs.replaceTextFile("/h/n.md", "new");
    answer = () => ({ ok: true, value: { size: 6, mtime: 8, ctime: 8, ino: 13 } });
    expect(await host.fs.appendTextFile("/h/n.md", "!!!", { size: 3, mtime: 7.5, ctime: 7.25, ino: 12 })).toEqual({ size: 6, mtime: 8, ctime: 8, ino: 13 });
    await host.fs.rename("/h/a.md", "/h/b.md", { sha256: "cd".repeat(32) });
    await host.fs.rename("/h/a.md", "/h/b.md");
    expect(sent.map((m) => m.args)).toEqual([
      { path: "/h/n.md", contents: "new", expect: { size: 1, mtime: 2, ctime: 3, ino: 4 } },
      { path: "/h/n.md", contents: "new", expect: { size: 1, mtime: 2 } },
      { path: "/h/n.md", contents: "new", expect: { sha256: "ab".repeat(32) } },
      { path: "/h/n.md", contents: "new", expect: "absent", mode: 0o600 },
      { path: "/h/n.md", contents: "new" },
      { path: "/h/n.md", contents: "!!!", append: true, expect: { size: 3, mtime: 7.5, ctime: 7.25, ino: 12 } },
      { oldPath: "/h/a.md", newPath: "/h/b.md", expect: { sha256: "cd".repeat(32) } },
      { oldPath: "/h/a.md", newPath: "/h/b.md" },
    ]);
  });

  it("a read with its stat answers the text and the stat of the descriptor read; a bare text answer has no stat", async () => {
    const host = await loadHost();
    answer = () => ({ ok: true, value: { text: "hi\n", size: 3, mtime: 5.5, ctime: 6.25, ino: 77 } });
    expect(await host.fs.readTextFileStat("/h/n.md")).toEqual({ text: "hi\n", stat: { size: 3, mtime: 5.5, ctime: 6.25, ino: 77 } });
    answer = () => ({ ok: true, value: "hi\n" });
    expect(await host.fs.readTextFileStat("/h/n.md")).toEqual({ text: "hi\n", stat: null });
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([
      ["plugin:fs|read_text_file", { path: "/h/n.md", withStat: true }],
      ["plugin:fs|read_text_file", { path: "/h/n.md", withStat: true }],
    ]);
  });

  it("shows paths under the home folder with ~ once the host named it, wherever it lies", async () => {
    const host = await loadHost();
    expect(host.path.displayHomePath("/var/lib/ann/Orbel")).toBe("/var/lib/ann/Orbel");
    answer = () => ({ ok: true, value: "/var/lib/ann/" });
    await host.path.homeDir();
    expect(
      ["/var/lib/ann/Orbel", "/var/lib/ann", "/var/lib/anne/x", "/home/bo/Notes", "/srv/notes"].map((p) => host.path.displayHomePath(p)),
    ).toEqual(["~/Orbel", "~", "/var/lib/anne/x", "~/Notes", "/srv/notes"]);
    expect(host.path.displayHomePath("/opt/me/a", "/opt/me")).toBe("~/a");
    // Inside a sentence, each path that starts in a home folder; nothing else changes.
    expect(
      [
        "Could not read the folder /var/lib/ann/Orbel/Trips: Permission denied.",
        "/var/lib/ann/a: Could not read the folder /var/lib/ann/a: Permission denied.",
        "moved “/home/bo/x.md” to /homework/y and /var/lib/anne/z",
      ].map((t) => host.path.displayHomePathsIn(t)),
    ).toEqual([
      "Could not read the folder ~/Orbel/Trips: Permission denied.",
      "~/a: Could not read the folder ~/a: Permission denied.",
      "moved “~/x.md” to /homework/y and /var/lib/anne/z",
    ]);
  });

  it("runs close handlers on close-requested, then tells the host it is ready", async () => {
    const host = await loadHost();
    const order: string[] = [];
    await host.appWindow.onCloseRequested(async () => {
      await Promise.resolve();
      order.push("flush");
    });
    event("window://close-requested", {});
    await vi.waitFor(() => expect(sent.at(-1)?.cmd).toBe("__orbelin_close_ready"), { timeout: 10_000 });
    expect(order).toEqual(["flush"]);
  });

  it("reports resizes and drag-and-drop as one stream", async () => {
    const host = await loadHost();
    const sizes: unknown[] = [];
    const drops: unknown[] = [];
    await host.appWindow.onResized((s) => sizes.push(s));
    const stop = await host.webview.onDragDropEvent((e) => drops.push(e.payload));
    event("window://resized", { width: 10, height: 20 });
    event("window://drag-enter", { paths: ["/h/a.png"], position: { x: 1, y: 2 } });
    event("window://drag-drop", { paths: ["/h/a.png"], position: { x: 3, y: 4 } });
    event("window://drag-leave", {});
    stop();
    event("window://drag-leave", {});
    expect(sizes).toEqual([{ width: 10, height: 20 }]);
    expect(drops).toEqual([
      { type: "enter", paths: ["/h/a.png"], position: { x: 1, y: 2 } },
      { type: "drop", paths: ["/h/a.png"], position: { x: 3, y: 4 } },
      { type: "leave" },
    ]);
  });

  it("updater: check gives a handle whose steps name its id; no release gives null", async () => {
    const host = await loadHost();
    answer = (m) =>
      m.cmd === "plugin:updater|check"
        ? { ok: true, value: { rid: 7, currentVersion: "0.2.15", version: "0.3.0", date: null, body: null } }
        : m.cmd === "plugin:updater|download"
          ? { ok: false, error: "The update's signature does not verify against the public key of this build." }
          : { ok: true, value: null };
    const update = await host.updater.check();
    expect(update?.version).toBe("0.3.0");
    await expect(update!.download()).rejects.toMatch(/does not verify/);
    await update!.close();
    expect(sent.slice(-2)).toEqual([
      { cmd: "plugin:updater|download", args: { rid: 7 } },
      { cmd: "plugin:resources|close", args: { rid: 7 } },
    ]);
    answer = () => ({ ok: true, value: null });
    expect(await host.updater.check()).toBeNull();
  });
});
