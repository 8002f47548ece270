import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const io = vi.hoisted(() => {
  const files = new Map<string, { text: string; mode?: number }>();
  const secrets = new Map<string, string>();
  const writes: { path: string; text: string }[] = [];
  const state = {
    shell: true,
    failSecretWrites: false,
    failSecretReads: false,
    unreadable: new Set<string>(),
    writeGate: null as Promise<void> | null,
    readGate: null as Promise<void> | null,
    activeWrites: 0,
    maxActiveWrites: 0,
    closeHandlers: [] as (() => Promise<void>)[],
  };
  const dir = "/data/com.kestrum.orbelin";
  const settingsIo = {
    appDataDir: async () => {
      if (!state.shell) throw new Error("no shell");
      return dir;
    },
    join: async (...parts: string[]) => parts.join("/"),
    exists: async (p: string) => files.has(p) || state.unreadable.has(p),
    readText: async (p: string) => {
      if (state.readGate) await state.readGate;
      if (state.unreadable.has(p)) throw new Error("permission denied");
      const f = files.get(p);
      if (!f) throw new Error("missing");
      return f.text;
    },
    writePrivateText: async (p: string, text: string) => {
      state.activeWrites++;
      state.maxActiveWrites = Math.max(state.maxActiveWrites, state.activeWrites);
      try {
        if (state.writeGate) await state.writeGate;
        files.set(p, { text, mode: 0o600 });
        writes.push({ path: p, text });
      } finally {
        state.activeWrites--;
      }
    },
    mkdir: async () => {},
    rename: async (from: string, to: string) => {
      if (state.unreadable.has(from)) {
        state.unreadable.delete(from);
        files.set(to, { text: "<unreadable>", mode: 0o600 });
        return;
      }
      const f = files.get(from);
      if (!f) throw new Error("missing");
      files.delete(from);
      files.set(to, f);
    },
    hasCredentialStore: () => state.shell,
    readSecret: async (name: string) => {
      if (state.failSecretReads) throw new Error("store locked");
      return secrets.get(name) ?? null;
    },
    writeSecret: async (name: string, value: string) => {
      if (state.failSecretWrites) throw new Error("store refused");
      secrets.set(name, value);
    },
    deleteSecret: async (name: string) => {
      if (state.failSecretWrites) throw new Error("store refused");
      secrets.delete(name);
    },
    onCloseRequested: async (handler: () => Promise<void>) => {
      state.closeHandlers.push(handler);
      return () => {};
    },
  };
  return { files, secrets, writes, state, dir, settingsIo };
});

vi.mock("./settingsIo", () => ({ settingsIo: io.settingsIo }));

import {
  anthropicKeyFor,
  defaultSettings,
  flushSettingsWrite,
  getSettings,
  isAiConnected,
  loadSettings,
  modelFitsMode,
  notebookRoots,
  resetSettingsForTests,
  secretWritesSettled,
  updateSettings,
  type AppSettings,
} from "./settings";

const file = `${io.dir}/settings.json`;
const bak = `${io.dir}/settings.json.bak`;
const readFile = () => JSON.parse(io.files.get(file)!.text);
const readLocal = () => JSON.parse(localStorage.getItem("orbel:settings")!);
const putFile = (value: unknown) => io.files.set(file, { text: JSON.stringify(value) });
const putLocal = (value: unknown) => localStorage.setItem("orbel:settings", JSON.stringify(value));

beforeEach(() => {
  resetSettingsForTests();
  io.files.clear();
  io.secrets.clear();
  io.writes.length = 0;
  Object.assign(io.state, {
    shell: true,
    failSecretWrites: false,
    failSecretReads: false,
    writeGate: null,
    readGate: null,
    activeWrites: 0,
    maxActiveWrites: 0,
    closeHandlers: [],
  });
  io.state.unreadable.clear();
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe("loadSettings", () => {
  it("makes stored own companions whole: drops non-objects, empties missing texts, recomputes initials and theme", async () => {
    putFile({
      _savedAt: 5,
      customCompanions: {
        "c-1": { id: "c-1", name: "  Night Owl ", hook: 7, theme: { primary: "#102030", accent: "bad" }, createdAt: "2026-01-02T03:04:05.000Z" },
        "c-2": "not a record",
        "c-3": null,
        "c-4": ["array"],
      },
    });
    await loadSettings();
    const customs = getSettings().customCompanions!;
    expect(Object.keys(customs)).toEqual(["c-1"]);
    expect(customs["c-1"]).toEqual({
      id: "c-1",
      name: "Night Owl",
      hook: "",
      tags: "",
      lore: "",
      personality: "",
      voice: "",
      initials: "NO",
      theme: { primary: "#102030", accent: "#A78BFA", surface: "rgba(16, 32, 48, 0.12)", border: "rgba(16, 32, 48, 0.26)", glow: "rgba(16, 32, 48, 0.20)" },
      createdAt: "2026-01-02T03:04:05.000Z",
    });
    putLocal({ _savedAt: 9, customCompanions: "garbage" });
    resetSettingsForTests();
    await loadSettings();
    expect(getSettings().customCompanions).toEqual({});
  });

  it("starts from the defaults and seeds both copies when neither exists", async () => {
    const before = Date.now();
    await loadSettings();
    expect(getSettings()).toEqual(defaultSettings);
    const stored = readFile();
    expect(stored._savedAt).toBeGreaterThanOrEqual(before);
    expect(Object.keys(stored)).toEqual([...Object.keys(defaultSettings).filter((k) => k !== "apiKey" && k !== "openaiApiKey" && k !== "tavilyApiKey"), "_savedAt"]);
    expect(io.files.get(file)!.text).toContain('\n  "mode": "orbelin"');
    expect(io.files.get(file)!.mode).toBe(0o600);
    expect(readLocal()._savedAt).toBe(0);
    expect(io.files.has(`${io.dir}/settings.json.tmp`)).toBe(false);
  });

  it.each([
    { fileAt: 1000, localAt: 2000, winner: "local", fileRewritten: true },
    { fileAt: 2000, localAt: 1000, winner: "file", fileRewritten: false },
    { fileAt: 1500, localAt: 1500, winner: "file", fileRewritten: false },
  ])("file at $fileAt, local at $localAt: the $winner copy wins", async ({ fileAt, localAt, winner, fileRewritten }) => {
    putFile({ habitGoal: "from file", _savedAt: fileAt });
    putLocal({ habitGoal: "from local", _savedAt: localAt });
    await loadSettings();
    expect(getSettings().habitGoal).toBe(`from ${winner}`);
    expect(io.writes.length > 0).toBe(fileRewritten);
    expect(readFile().habitGoal).toBe(`from ${winner}`);
    expect(readLocal()).toMatchObject({ habitGoal: `from ${winner}`, _savedAt: Math.max(fileAt, localAt) });
    expect("_savedAt" in getSettings()).toBe(false);
  });

  it("keeps an unparsable file as settings.json.bak (mode 0600) and loads the defaults", async () => {
    io.files.set(file, { text: "{not json" });
    await loadSettings();
    expect(io.files.get(bak)).toEqual({ text: "{not json", mode: 0o600 });
    expect(getSettings()).toEqual(defaultSettings);
    expect(readFile().theme).toBe("dark");
    expect(console.error).toHaveBeenCalledWith("settings.json was unreadable — preserved as settings.json.bak");
  });

  it("treats JSON that is not an object like an unparsable file", async () => {
    io.files.set(file, { text: "null" });
    putLocal({ habitGoal: "local", _savedAt: 5 });
    await loadSettings();
    expect(io.files.get(bak)?.text).toBe("null");
    expect(getSettings().habitGoal).toBe("local");
  });

  it("moves a file it cannot read aside before writing a new one", async () => {
    io.state.unreadable.add(file);
    putLocal({ habitGoal: "local", _savedAt: 5 });
    await loadSettings();
    expect(io.files.get(bak)?.text).toBe("<unreadable>");
    expect(readFile().habitGoal).toBe("local");
  });

  it("runs on local storage alone outside the desktop shell", async () => {
    io.state.shell = false;
    putLocal({ theme: "paper", _savedAt: 7 });
    await loadSettings();
    expect(getSettings().theme).toBe("paper");
    expect(io.files.size).toBe(0);
    updateSettings({ apiKey: "sk-browser" });
    expect(getSettings().apiKey).toBe("sk-browser");
    expect(localStorage.getItem("orbel:settings")).not.toContain("sk-browser");
  });

  it.each<{ name: string; stored: Record<string, unknown>; expected: Partial<AppSettings> }>([
    { name: "notebookPath becomes the external notebook", stored: { notebookPath: "/n" }, expected: { externalNotebookPath: "/n" } },
    {
      name: "an empty externalVaultPath wins over notebookPath",
      stored: { externalVaultPath: "", notebookPath: "/n" },
      expected: { externalNotebookPath: "" },
    },
    {
      name: "an existing externalNotebookPath stays",
      stored: { externalNotebookPath: "/e", externalVaultPath: "/v" },
      expected: { externalNotebookPath: "/e" },
    },
    {
      name: "a mech config moves to pexo",
      stored: { companionConfigs: { mech: { name: "M" } } },
      expected: { companionConfigs: { pexo: { name: "M" } } },
    },
    {
      name: "pexo keeps its own config over mech",
      stored: { companionConfigs: { mech: { name: "M" }, pexo: { name: "P" } } },
      expected: { companionConfigs: { pexo: { name: "P" } } },
    },
  ])("migration: $name", async ({ stored, expected }) => {
    putFile({ ...stored, _savedAt: 1 });
    await loadSettings();
    expect(getSettings()).toMatchObject(expected);
    if (expected.companionConfigs) expect(getSettings().companionConfigs).toEqual(expected.companionConfigs);
  });

  it("carries unknown keys through and drops the legacy keys with the first update", async () => {
    vi.useFakeTimers();
    putFile({ notebookPath: "/n", futureField: { a: 1 }, _savedAt: 1 });
    await loadSettings();
    expect(getSettings()).toMatchObject({ notebookPath: "/n", futureField: { a: 1 } });
    updateSettings({ habitGoal: "run" });
    await vi.advanceTimersByTimeAsync(500);
    const stored = readFile();
    expect(stored.futureField).toEqual({ a: 1 });
    expect(stored.externalNotebookPath).toBe("/n");
    expect("notebookPath" in stored).toBe(false);
  });
});

describe("secret fields", () => {
  const copiesText = () => [...io.writes.map((w) => w.text), localStorage.getItem("orbel:settings") ?? ""];

  it("keeps an API key only in the credential store", async () => {
    vi.useFakeTimers();
    await loadSettings();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    updateSettings({ apiKey: "sk-x" });
    await secretWritesSettled();
    await vi.advanceTimersByTimeAsync(500);
    expect(io.secrets.get("apiKey")).toBe("sk-x");
    expect(getSettings().apiKey).toBe("sk-x");
    for (const text of copiesText()) expect(text).not.toContain("sk-x");
    for (const [, value] of setItem.mock.calls) expect(value).not.toContain("sk-x");
    expect(readFile()).not.toHaveProperty("apiKey");
  });

  it("deletes the entry when a secret is emptied, and reads entries back at load", async () => {
    io.secrets.set("openaiApiKey", "sk-open");
    io.secrets.set("deviceToken", "tok-123");
    await loadSettings();
    expect(getSettings()).toMatchObject({ openaiApiKey: "sk-open", deviceToken: "tok-123" });
    updateSettings({ openaiApiKey: "", deviceToken: "" });
    await secretWritesSettled();
    expect(io.secrets.size).toBe(0);
    resetSettingsForTests();
    await loadSettings();
    expect(getSettings().openaiApiKey).toBe("");
  });

  it("applies the requests for one field in the order of the updates", async () => {
    await loadSettings();
    updateSettings({ tavilyApiKey: "one" });
    updateSettings({ tavilyApiKey: "" });
    updateSettings({ tavilyApiKey: "three" });
    await secretWritesSettled();
    expect(io.secrets.get("tavilyApiKey")).toBe("three");
  });

  it("moves a legacy key into the credential store and out of both copies", async () => {
    putFile({ apiKey: "sk-legacy", _savedAt: 3 });
    putLocal({ apiKey: "sk-legacy", _savedAt: 3 });
    await loadSettings();
    expect(getSettings().apiKey).toBe("sk-legacy");
    expect(io.secrets.get("apiKey")).toBe("sk-legacy");
    expect(io.files.get(file)!.text).not.toContain("sk-legacy");
    expect(localStorage.getItem("orbel:settings")).not.toContain("sk-legacy");
  });

  it("keeps a legacy key in the copies while the credential store refuses it", async () => {
    vi.useFakeTimers();
    io.state.failSecretWrites = true;
    putFile({ apiKey: "sk-legacy", habitGoal: "a", _savedAt: 3 });
    await loadSettings();
    expect(getSettings().apiKey).toBe("sk-legacy");
    expect(readFile().apiKey).toBe("sk-legacy");
    expect(readLocal().apiKey).toBe("sk-legacy");
    updateSettings({ habitGoal: "b" });
    await vi.advanceTimersByTimeAsync(500);
    expect(readFile()).toMatchObject({ apiKey: "sk-legacy", habitGoal: "b" });
    // A new key typed in replaces the legacy one and never reaches the copies.
    updateSettings({ apiKey: "sk-new" });
    await vi.advanceTimersByTimeAsync(500);
    for (const text of copiesText()) expect(text).not.toContain("sk-new");
    expect(readFile()).not.toHaveProperty("apiKey");
  });

  it("asks the credential store while the settings file is still being read", async () => {
    putFile({ habitGoal: "walk", _savedAt: 3 });
    io.secrets.set("apiKey", "sk-stored");
    let openFile = () => {};
    io.state.readGate = new Promise<void>((resolve) => (openFile = resolve));
    const asked = vi.spyOn(io.settingsIo, "readSecret");
    const loading = loadSettings();
    await vi.waitFor(() => expect(asked).toHaveBeenCalledTimes(4), { timeout: 10_000 });
    openFile();
    await loading;
    expect(getSettings()).toMatchObject({ habitGoal: "walk", apiKey: "sk-stored" });
  });

  it("keeps the stored values and deletes nothing when the store cannot be read", async () => {
    io.state.failSecretReads = true;
    io.secrets.set("apiKey", "sk-stored");
    putFile({ apiKey: "sk-old", _savedAt: 3 });
    await loadSettings();
    expect(getSettings().apiKey).toBe("sk-old");
    expect(io.secrets.get("apiKey")).toBe("sk-stored");
    expect(readFile().apiKey).toBe("sk-old");
  });
});

describe("file writes", () => {
  it("writes once, 500 ms after the last of a burst, with every change", async () => {
    vi.useFakeTimers();
    await loadSettings();
    io.writes.length = 0;
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    updateSettings({ habitGoal: "a" });
    await vi.advanceTimersByTimeAsync(100);
    updateSettings({ longTermGoal: "b" });
    await vi.advanceTimersByTimeAsync(100);
    updateSettings({ theme: "paper" });
    expect(setItem).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(499);
    expect(io.writes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(io.writes).toHaveLength(1);
    expect(readFile()).toMatchObject({ habitGoal: "a", longTermGoal: "b", theme: "paper" });
  });

  it("never runs two writes at once, and the newest record reaches the file", async () => {
    vi.useFakeTimers();
    await loadSettings();
    let open!: () => void;
    io.state.writeGate = new Promise<void>((resolve) => (open = resolve));
    updateSettings({ habitGoal: "first" });
    await vi.advanceTimersByTimeAsync(500); // first write starts and hangs
    updateSettings({ habitGoal: "second" });
    await vi.advanceTimersByTimeAsync(500); // second timer fires while the first runs
    updateSettings({ habitGoal: "third" });
    const flushed = flushSettingsWrite();
    io.state.writeGate = null;
    open();
    await flushed;
    await vi.runAllTimersAsync();
    expect(io.state.maxActiveWrites).toBe(1);
    expect(readFile().habitGoal).toBe("third");
    expect(io.files.has(`${io.dir}/settings.json.tmp`)).toBe(false);
  });

  it("flushes a pending write at once and writes nothing when none is pending", async () => {
    vi.useFakeTimers();
    await loadSettings();
    io.writes.length = 0;
    await flushSettingsWrite();
    expect(io.writes).toHaveLength(0);
    updateSettings({ habitGoal: "now" });
    await flushSettingsWrite();
    expect(readFile().habitGoal).toBe("now");
    await vi.advanceTimersByTimeAsync(1000);
    expect(io.writes).toHaveLength(1);
  });

  it("flushes on the window's close request", async () => {
    await loadSettings();
    expect(io.state.closeHandlers).toHaveLength(1);
    updateSettings({ habitGoal: "closing" });
    await io.state.closeHandlers[0]();
    expect(readFile().habitGoal).toBe("closing");
  });

  it("answers from the local copy before the load", () => {
    putLocal({ theme: "eink", _savedAt: 1 });
    expect(getSettings().theme).toBe("eink");
    localStorage.setItem("orbel:settings", "garbage");
    expect(getSettings()).toEqual(defaultSettings);
  });
});

describe("helpers", () => {
  const s = (patch: Partial<AppSettings>): AppSettings => ({ ...defaultSettings, ...patch });

  it.each<[string, Partial<AppSettings>, boolean]>([
    ["claude with a 3-character key", { mode: "claude", apiKey: "abc" }, false],
    ["claude with a 4-character key", { mode: "claude", apiKey: "abcd" }, true],
    ["openai without a key", { mode: "openai" }, false],
    ["openai with a key", { mode: "openai", openaiApiKey: "sk-1" }, true],
    ["local with a blank endpoint", { mode: "local", localEndpoint: " " }, true],
    ["local with no endpoint", { mode: "local", localEndpoint: "" }, false],
    ["orbelin without a token", { mode: "orbelin" }, false],
    ["orbelin with a short token", { mode: "orbelin", deviceToken: "abc" }, false],
    ["orbelin with a token", { mode: "orbelin", deviceToken: "abcd" }, true],
  ])("isAiConnected: %s", (_name, patch, expected) => {
    expect(isAiConnected(s(patch))).toBe(expected);
  });

  it("anthropicKeyFor drops keys shorter than 4", () => {
    expect(anthropicKeyFor(s({ apiKey: "abc" }))).toBe("");
    expect(anthropicKeyFor(s({ apiKey: "abcd" }))).toBe("abcd");
  });

  it.each<[string, string, boolean]>([
    ["o3-mini", "openai", true],
    ["gpt-4o", "openai", true],
    ["omni", "openai", false],
    ["o0", "openai", false],
    ["claude-haiku-4-5", "orbelin", true],
    ["claude-sonnet-4-6", "orbelin", false],
    ["claude-x", "claude", true],
    ["gpt-4o", "claude", false],
    ["", "local", true],
    ["anything", "unknown", true],
  ])("modelFitsMode(%s, %s) is %s", (model, mode, expected) => {
    expect(modelFitsMode(model, mode)).toBe(expected);
  });

  it("takes for the local source only what its server lists, once the listing is given", () => {
    expect(modelFitsMode("claude-haiku-4-5", "local", ["qwen3:8b"])).toBe(false);
    expect(modelFitsMode("claude-haiku-4-5", "local", [])).toBe(false);
    expect(modelFitsMode("qwen3:8b", "local", ["llama3:8b", "qwen3:8b"])).toBe(true);
  });

  it("notebookRoots keeps order and duplicates, drops empties", () => {
    expect(notebookRoots(s({}))).toEqual([]);
    expect(notebookRoots(s({ orbelHome: "/a", externalNotebookPath: "/a" }))).toEqual(["/a", "/a"]);
    expect(notebookRoots(s({ externalNotebookPath: "/b" }))).toEqual(["/b"]);
  });
});
