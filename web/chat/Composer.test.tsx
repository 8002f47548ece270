import { act, cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const host = vi.hoisted(() => ({ invoke: vi.fn(async (_cmd: string, _args?: unknown) => undefined as unknown) }));
vi.mock("../host", async (importOriginal) => {
  const real = await importOriginal<typeof import("../host")>();
  return { ...real, inDesktopShell: false, invoke: host.invoke };
});

import { resetCapabilitiesForTests, useCapabilities, type Capabilities } from "../services/capabilities";
import { defaultSettings, type AppSettings } from "../settings/settings";
import type { ChatScreenProps } from "./chatScreenProps";
import type { DragDropEvent } from "../host";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import type { ContextFile } from "../notebook/notebookIndex";
import { setAppLogSink } from "../services/appLog";
import { ChatScreen, type ChatScreenExtraProps } from "./ChatScreen";
import { ContextPopover } from "./Composer";
import type { ComposerServices } from "./composerInputs";
import type { ScreenServices } from "./screenServices";
import type { TurnRequest } from "./toolLoop";

configure({ asyncUtilTimeout: 5000 });

const root = "/home/me/nb";
const linux: Capabilities = { appleSources: false, dictation: false, speech: true, sync: true, os: "other" };
const withDictation: Capabilities = { ...linux, dictation: true };

let fs: MemoryFs;
let logLines: string[];
let hostEvents: Map<string, Set<(event: { payload: unknown }) => void>>;
let dragHandlers: Set<(event: { payload: DragDropEvent }) => void>;
let turns: TurnRequest[];

function settingsWith(patch: Partial<AppSettings> = {}): AppSettings {
  return {
    ...defaultSettings,
    onboardingComplete: true,
    orbelHome: root,
    mode: "local",
    localEndpoint: "http://127.0.0.1:9",
    model: "m",
    ...patch,
  };
}

/** The composer's outside calls, with host events and drops raised by the test. */
function fakeComposer(patch: Partial<ComposerServices> = {}): Partial<ComposerServices> {
  return {
    inDesktopShell: true,
    useCapabilities: () => withDictation,
    listen: (async (event: string, handler: (e: { payload: unknown }) => void) => {
      const set = hostEvents.get(event) ?? new Set();
      hostEvents.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    }) as ComposerServices["listen"],
    onDragDropEvent: async (handler) => {
      dragHandlers.add(handler);
      return () => dragHandlers.delete(handler);
    },
    normalizeImage: vi.fn(async (image) => image),
    isSpeaking: vi.fn(async () => false),
    stopSpeaking: vi.fn(async () => undefined),
    startDictation: vi.fn(async () => undefined),
    stopDictation: vi.fn(async () => undefined),
    ...patch,
  };
}

const screenFakes: Partial<ScreenServices> = {
  streamGreeting: vi.fn(async (_s, _f, _n, onEvent) => {
    onEvent({ type: "done" });
  }),
  refreshSources: vi.fn(async () => null),
  isOwnerGreetingDue: () => false,
  trackEvent: vi.fn(),
};

function props(patch: Partial<ChatScreenProps & ChatScreenExtraProps> = {}): ChatScreenProps & ChatScreenExtraProps {
  return {
    settings: settingsWith(),
    notebookVersion: 0,
    companion: "journal",
    onOpenSettings: vi.fn(),
    onNotebookWrite: vi.fn(),
    onImportPaste: vi.fn(),
    pendingChatTask: null,
    onPendingChatTaskConsumed: vi.fn(),
    pendingDailyReply: null,
    onDailyReplyConsumed: vi.fn(),
    pendingRecalibration: false,
    onRecalibrationConsumed: vi.fn(),
    notebookIndex: null,
    focusSignal: null,
    onFocusChange: vi.fn(),
    dailySetupStale: false,
    onRunDailySetup: vi.fn(),
    onDismissStale: vi.fn(),
    services: screenFakes,
    composerServices: fakeComposer(),
    runTurn: async (request) => {
      turns.push(request);
    },
    ...patch,
  };
}

async function mount(p = props()) {
  const view = render(<ChatScreen {...p} />);
  await waitFor(() => expect(document.querySelector('[data-streaming="true"]')).toBeNull());
  return view;
}

const composer = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const row = () => document.querySelector(".chat-composer-row") as HTMLElement;
const attached = () => document.querySelector<HTMLImageElement>(".composer-attachment-image")?.src ?? null;
const bubbles = () => [...document.querySelectorAll<HTMLElement>(".chat-bubble")].map((b) => (b.textContent ?? "").trim());

interface ClipItem {
  type: string;
  file?: File | null;
}

/** Pastes into the text area; answers whether the default paste was suppressed. */
function paste(items: ClipItem[], texts: Record<string, string> = {}): boolean {
  const clipboardData = {
    items: items.map((item) => ({ type: item.type, kind: "file", getAsFile: () => item.file ?? null })),
    getData: (type: string) => texts[type] ?? "",
  };
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: clipboardData });
  act(() => {
    composer().dispatchEvent(event);
  });
  return event.defaultPrevented;
}

function pasteText(text: string): boolean {
  return paste([{ type: "text/plain" }], { "text/plain": text, "text/html": `<p>${text}</p>` });
}

function raise(event: string, payload: unknown) {
  act(() => {
    for (const handler of hostEvents.get(event) ?? []) handler({ payload });
  });
}

function drag(payload: DragDropEvent) {
  act(() => {
    for (const handler of dragHandlers) handler({ payload });
  });
}

beforeEach(() => {
  fs = new MemoryFs();
  setNotebookFs(fs);
  logLines = [];
  setAppLogSink((_t, level, message) => {
    logLines.push(`${level} ${message}`);
  });
  hostEvents = new Map();
  dragHandlers = new Set();
  turns = [];
  host.invoke.mockClear();
});

afterEach(() => {
  cleanup();
  setAppLogSink(null);
  setNotebookFs(null);
  localStorage.clear();
});

describe("paste", () => {
  it.each([
    { length: 1199, home: root, offer: false },
    { length: 1200, home: root, offer: true },
    { length: 5000, home: "", offer: false },
  ])("a paste of $length characters with notebook '$home' raises an offer: $offer; the text is never held back", async ({ length, home, offer }) => {
    await mount(props({ settings: settingsWith({ orbelHome: home }) }));
    expect(pasteText("x".repeat(length))).toBe(false);
    expect(screen.queryByText("That's a document, not a message.") !== null).toBe(offer);
  });

  it('"Keep it as a note" restores the composer and imports the document; "No, I want to talk about it" keeps the paste', async () => {
    const p = props();
    await mount(p);
    const body = "word ".repeat(300).trim();
    const doc = `Plan\n${body}`;
    fireEvent.change(composer(), { target: { value: "Hello" } });
    paste([{ type: "text/plain" }], { "text/plain": doc, "text/html": `<h1>Plan</h1><p>${body}</p>` });
    fireEvent.change(composer(), { target: { value: `Hello${doc}` } });
    fireEvent.click(screen.getByText("Keep it as a note"));
    expect(composer().value).toBe("Hello");
    // The note is made from the HTML flavour of the paste.
    expect(p.onImportPaste).toHaveBeenCalledWith(`# Plan\n\n${body}`);
    expect(screen.queryByText("That's a document, not a message.")).toBeNull();

    pasteText(doc);
    fireEvent.change(composer(), { target: { value: `Hello${doc}` } });
    fireEvent.click(screen.getByText("No, I want to talk about it"));
    expect(composer().value).toBe(`Hello${doc}`);
    expect(screen.queryByText("That's a document, not a message.")).toBeNull();
    expect(p.onImportPaste).toHaveBeenCalledTimes(1);
  });

  it("an image and text attach the image only; a second image replaces it; × removes it; a send takes it along", async () => {
    await mount();
    const suppressed = paste(
      [{ type: "image/png", file: null }, { type: "image/png", file: new File(["one"], "a.png", { type: "image/png" }) }, { type: "text/plain" }],
      { "text/plain": "y".repeat(2000) },
    );
    expect(suppressed).toBe(true);
    await waitFor(() => expect(attached()).toBe(`data:image/png;base64,${btoa("one")}`));
    expect(screen.queryByText("That's a document, not a message.")).toBeNull();

    paste([{ type: "image/gif", file: new File(["two"], "b.gif", { type: "image/gif" }) }]);
    await waitFor(() => expect(attached()).toBe(`data:image/gif;base64,${btoa("two")}`));
    fireEvent.click(screen.getByRole("button", { name: "Remove attached image" }));
    expect(attached()).toBeNull();

    paste([{ type: "image/png", file: new File(["three"], "c.png", { type: "image/png" }) }]);
    await waitFor(() => expect(attached()).not.toBeNull());
    const send = screen.getByRole("button", { name: "Send message" }) as HTMLButtonElement;
    expect(send.disabled).toBe(false); // an attachment alone can be sent
    fireEvent.click(send);
    await waitFor(() => expect(turns).toHaveLength(1));
    expect(attached()).toBeNull();
    expect(document.querySelector(".chat-attachment")).not.toBeNull();
  });

  it("an image that can't be converted leaves no attachment and one log line", async () => {
    const normalizeImage = vi.fn(async () => {
      throw new Error("cannot decode");
    });
    await mount(props({ composerServices: fakeComposer({ normalizeImage }) }));
    paste([{ type: "image/heic", file: new File(["h"], "p.heic", { type: "image/heic" }) }]);
    await waitFor(() => expect(logLines).toContain("error Couldn't convert pasted image (image/heic) — cannot decode"));
    expect(attached()).toBeNull();
  });
});

describe("drag and drop", () => {
  it("colours the row while dragging; attaches the first dropped image only, also offline; ignores other files", async () => {
    fs.addFile(`${root}/one.PNG`, "first");
    fs.addFile(`${root}/two.png`, "second");
    fs.addFile(`${root}/doc.pdf`, "%PDF");
    await mount(props({ settings: settingsWith({ mode: "claude", apiKey: "" }) }));
    drag({ type: "enter", paths: [], position: { x: 0, y: 0 } });
    expect(row().className).toContain("is-drag-over");
    drag({ type: "leave" });
    expect(row().className).not.toContain("is-drag-over");

    drag({ type: "over", position: { x: 1, y: 1 } });
    drag({ type: "drop", paths: [`${root}/doc.pdf`], position: { x: 1, y: 1 } });
    expect(row().className).not.toContain("is-drag-over");
    await new Promise((r) => setTimeout(r, 20));
    expect(attached()).toBeNull();

    drag({ type: "drop", paths: [`${root}/one.PNG`, `${root}/two.png`], position: { x: 1, y: 1 } });
    await waitFor(() => expect(attached()).toBe(`data:image/png;base64,${btoa("first")}`));
  });

  it("a dropped HEIC photo is attached as the converted JPEG, or only logged when it can't be decoded", async () => {
    fs.addFile(`${root}/photo.heic`, "heic");
    const normalizeImage = vi
      .fn()
      .mockResolvedValueOnce({ dataUrl: "data:image/jpeg;base64,AAAA", mediaType: "image/jpeg" })
      .mockRejectedValueOnce(new Error("unsupported image"));
    await mount(props({ composerServices: fakeComposer({ normalizeImage }) }));
    drag({ type: "drop", paths: [`${root}/photo.heic`], position: { x: 0, y: 0 } });
    await waitFor(() => expect(attached()).toBe("data:image/jpeg;base64,AAAA"));
    expect(normalizeImage).toHaveBeenCalledWith({ dataUrl: `data:image/heic;base64,${btoa("heic")}`, mediaType: "image/heic" });

    fireEvent.click(screen.getByRole("button", { name: "Remove attached image" }));
    drag({ type: "drop", paths: [`${root}/photo.heic`], position: { x: 0, y: 0 } });
    await waitFor(() => expect(logLines).toContain("error Couldn't convert dropped image (image/heic) — unsupported image"));
    expect(attached()).toBeNull();
  });
});

describe("dictation", () => {
  it("writes the recognized text after the base; events after stopping are dropped", async () => {
    const svc = fakeComposer();
    await mount(props({ composerServices: svc }));
    fireEvent.change(composer(), { target: { value: "Note: " } });
    fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy());
    expect(document.activeElement).toBe(composer());
    raise("dictation-text", "buy milk");
    raise("dictation-text", "buy milk and eggs");
    expect(composer().value).toBe("Note: buy milk and eggs");

    fireEvent.click(screen.getByRole("button", { name: "Stop dictation" }));
    await waitFor(() => expect(svc.stopDictation).toHaveBeenCalledTimes(1));
    raise("dictation-text", "late words");
    expect(composer().value).toBe("Note: buy milk and eggs");
    expect(screen.getByRole("button", { name: "Dictate — recognized on-device" })).toBeTruthy();
  });

  it('"dictation-ended" ends dictation; messages of a later error go to the tab shown then', async () => {
    await mount();
    const start = () => fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    start();
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy());
    raise("dictation-ended", null);
    expect(screen.getByRole("button", { name: "Dictate — recognized on-device" })).toBeTruthy();
    raise("dictation-text", "too late");
    expect(composer().value).toBe("");

    start();
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy());
    fireEvent.click(screen.getByTitle(/^New chat/));
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(2));
    raise("dictation-error", "device lost");
    expect(bubbles().at(-1)).toBe("Mic trouble: device lost");
    fireEvent.click(screen.getAllByRole("tab")[0]);
    expect(bubbles()).not.toContain("Mic trouble: device lost");
  });

  it.each([
    { payload: "Dictation is disabled", text: "Dictation is turned off in macOS — enable it in System Settings → Keyboard → Dictation, then try again." },
    { payload: "no microphone", text: "Mic trouble: no microphone" },
  ])("a dictation error ($payload) ends dictation, keeps the text and posts its message", async ({ payload, text }) => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy());
    raise("dictation-text", "half a thought");
    raise("dictation-error", payload);
    expect(bubbles().at(-1)).toBe(text);
    expect(composer().value).toBe("half a thought");
    raise("dictation-text", "more");
    expect(composer().value).toBe("half a thought");
  });

  it("a failed start posts the error and dictation stays off; a send stops a running dictation", async () => {
    const startDictation = vi.fn().mockRejectedValueOnce(new Error("Dictation isn't available on Linux yet.")).mockResolvedValue(undefined);
    const svc = fakeComposer({ startDictation });
    await mount(props({ composerServices: svc }));
    fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    await waitFor(() => expect(bubbles().at(-1)).toBe("Mic unavailable — Dictation isn't available on Linux yet."));
    expect(screen.queryByRole("button", { name: "Stop dictation" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy());
    raise("dictation-text", "send this");
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(turns).toHaveLength(1));
    expect(svc.stopDictation).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Dictate — recognized on-device" })).toBeTruthy();
    raise("dictation-text", "after the send");
    expect(composer().value).toBe("");
  });

  it.each([
    { caps: withDictation, button: true, hint: false },
    { caps: linux, button: false, hint: false },
    { caps: { ...linux, os: "windows" } as Capabilities, button: false, hint: true },
  ])("capabilities $caps.os/$caps.dictation: button $button, Win+H hint $hint", async ({ caps, button, hint }) => {
    await mount(props({ composerServices: fakeComposer({ useCapabilities: () => caps }) }));
    expect(screen.queryByRole("button", { name: "Dictate — recognized on-device" }) !== null).toBe(button);
    const label = screen.queryByText("Win+H");
    expect(label !== null).toBe(hint);
    if (label) {
      expect(label.getAttribute("title")).toBe(
        "Orbelin doesn't do dictation on Windows. Press Win + H for Windows voice typing — it needs online speech recognition (Settings → Privacy & security → Speech). Voice Access dictates offline.",
      );
      expect(label.tagName).not.toBe("BUTTON");
    }
  });

  it("draws neither the mic button nor the hint until the platform has answered", async () => {
    let answer: (record: Capabilities) => void = () => {};
    resetCapabilitiesForTests(() => new Promise((resolve) => (answer = resolve)));
    try {
      await mount(props({ composerServices: fakeComposer({ useCapabilities }) }));
      expect(screen.queryByRole("button", { name: /Dictat/ })).toBeNull();
      expect(screen.queryByText("Win+H")).toBeNull();
      act(() => answer(withDictation));
      await screen.findByRole("button", { name: "Dictate — recognized on-device" });
    } finally {
      resetCapabilitiesForTests();
    }
  });

  it("while a turn runs the text area and the dictation and send buttons are disabled", async () => {
    let finish: () => void = () => {};
    await mount(props({ runTurn: (request) => new Promise<void>((resolve) => { request.callbacks.setBusy(true); finish = () => { request.callbacks.setBusy(false); resolve(); }; }) }));
    fireEvent.change(composer(), { target: { value: "hi" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(composer().disabled).toBe(true));
    expect((screen.getByRole("button", { name: "Dictate — recognized on-device" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Send message" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    await waitFor(() => expect(composer().disabled).toBe(false));
  });

  it("a message sent while the last turn still ends its work (the composer open again) is sent once that work is done", async () => {
    const asked: string[] = [];
    let finishWork: () => void = () => {};
    await mount(
      props({
        runTurn: (request) => {
          asked.push(String(request.messages.at(-1)?.content));
          // The reply has ended for the user (not busy), the turn's own writes go on.
          request.callbacks.setBusy(false);
          return asked.length === 1 ? new Promise<void>((resolve) => (finishWork = resolve)) : Promise.resolve();
        },
      }),
    );
    fireEvent.change(composer(), { target: { value: "first" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(asked).toHaveLength(1));
    fireEvent.change(composer(), { target: { value: "second" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await act(async () => finishWork());
    await waitFor(() => expect(asked).toHaveLength(2));
    expect(asked[1]).toContain("second");
  });
});

describe("voice read-out", () => {
  async function speakingScreen(isSpeaking: ComposerServices["isSpeaking"]) {
    const svc = fakeComposer({ isSpeaking });
    await mount(
      props({
        composerServices: svc,
        runTurn: async (request) => {
          request.callbacks.setSpeaking(true);
          request.callbacks.setBusy(false);
        },
      }),
    );
    fireEvent.change(composer(), { target: { value: "read to me" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop speaking" })).toBeTruthy());
    return svc;
  }

  it("the poll clears speaking when the reply has ended or the question fails", async () => {
    for (const answers of [[true, false], [new Error("gone")]]) {
      const isSpeaking = vi.fn();
      for (const a of answers) {
        if (a instanceof Error) isSpeaking.mockRejectedValueOnce(a);
        else isSpeaking.mockResolvedValueOnce(a);
      }
      await speakingScreen(isSpeaking);
      await waitFor(() => expect(screen.queryByRole("button", { name: "Stop speaking" })).toBeNull());
      expect(isSpeaking).toHaveBeenCalledTimes(answers.length);
      cleanup();
    }
  });

  it("Stop speaking stops the read-out, its failure ignored; starting dictation stops it too", async () => {
    const svc = await speakingScreen(async () => true);
    (svc.stopSpeaking as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("no speech"));
    fireEvent.click(screen.getByRole("button", { name: "Stop speaking" }));
    expect(screen.queryByRole("button", { name: "Stop speaking" })).toBeNull();
    await waitFor(() => expect(svc.stopSpeaking).toHaveBeenCalledTimes(1));
    cleanup();

    const again = await speakingScreen(async () => true);
    fireEvent.click(screen.getByRole("button", { name: "Dictate — recognized on-device" }));
    expect(screen.queryByRole("button", { name: "Stop speaking" })).toBeNull();
    await waitFor(() => expect(again.stopSpeaking).toHaveBeenCalledTimes(1));
    expect(again.startDictation).toHaveBeenCalledTimes(1);
  });
});

describe("context popover", () => {
  const file = (slug: string, chars: number, meta: Partial<ContextFile> = {}): ContextFile => ({
    slug,
    chars,
    type: "",
    project: "",
    updated: "",
    ...meta,
  });

  it("shows one estimate over all files and a row per file with its frontmatter", () => {
    const onClose = vi.fn();
    render(
      <ContextPopover
        files={[file("garden", 4000, { type: "plan", updated: "2026-06-01" }), file("idea", 2002), file("tiny", 1)]}
        companionName="Journal"
        local={false}
        onClose={onClose}
      />,
    );
    expect(screen.getByText("What Journal saw")).toBeTruthy();
    expect(screen.getByText("≈ 1,501 tokens")).toBeTruthy();
    const rows = [...document.querySelectorAll(".composer-context-row")].map((r) => r.textContent);
    expect(rows).toEqual([
      "garden.mdplan · 2026-06-01~1000 tok",
      "idea.mdno frontmatter~501 tok",
      "tiny.mdno frontmatter~1 tok",
    ]);
    expect(document.querySelector(".composer-context-foot")!.textContent).toBe("Notebook context sent with your last message");
  });

  it("opens from the header after a turn with files and notes a local model; Esc, an outside press and its toggle close it", async () => {
    fs.addFile(`${root}/Projects/garden.md`, "---\ntype: plan\n---\n# Garden\nPlant the tomatoes.\n");
    const p = props();
    await mount(p);
    fireEvent.change(composer(), { target: { value: "garden?" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    const button = await screen.findByTitle("See exactly what was sent as context");
    fireEvent.click(button);
    expect(screen.getByText("garden.md")).toBeTruthy();
    expect(screen.getByText("Notebook context sent with your last message · nothing left this machine")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    // A press inside keeps it; the toggle closes it once; a press outside closes it and is not swallowed.
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByText("garden.md"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.mouseDown(button);
    fireEvent.click(button);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button);
    const settings = screen.getByText("Settings");
    fireEvent.mouseDown(settings);
    fireEvent.click(settings);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(p.onOpenSettings).toHaveBeenCalledTimes(1);
  });
});
