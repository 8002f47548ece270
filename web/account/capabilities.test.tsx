import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  capabilitiesOverrideKey,
  defaultCapabilities,
  loadCapabilities,
  resetCapabilitiesForTests,
  useCapabilities,
  type Capabilities,
} from "../services/capabilities";
import { setAccountServices } from "./services";

const linux: Capabilities = { appleSources: false, dictation: false, speech: true, sync: true, os: "other" };

function Show({ name }: { name: string }) {
  const record = useCapabilities();
  return <p data-testid={name}>{record === null ? "unknown" : `${record.os} dictation:${record.dictation}`}</p>;
}

function shown(name: string): string {
  return screen.getByTestId(name).textContent ?? "";
}

/** A host call that answers when the test says so. */
function pendingCall() {
  const answers: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const call = vi.fn(() => new Promise<unknown>((resolve, reject) => answers.push({ resolve, reject })));
  return { call, answers };
}

beforeEach(() => resetCapabilitiesForTests());
afterEach(() => {
  cleanup();
  resetCapabilitiesForTests();
  setAccountServices(null);
  localStorage.clear();
});

describe("capabilities inside the desktop shell", () => {
  it("asks once for all concurrent users, who see nothing until the answer and then the same record", async () => {
    const { call, answers } = pendingCall();
    resetCapabilitiesForTests(call);
    render(
      <>
        <Show name="a" />
        <Show name="b" />
      </>,
    );
    const direct = loadCapabilities();
    expect([shown("a"), shown("b")]).toEqual(["unknown", "unknown"]);
    await vi.waitFor(() => expect(answers).toHaveLength(1), { timeout: 10_000 });
    await act(async () => answers[0].resolve(linux));
    expect(await direct).toEqual(linux);
    expect([shown("a"), shown("b")]).toEqual(["other dictation:false", "other dictation:false"]);
    render(<Show name="later" />);
    expect(shown("later")).toBe("other dictation:false");
    await loadCapabilities();
    expect(call).toHaveBeenCalledTimes(1);
  });

  it("after a failed call every user sees the default record, and a later answer replaces it everywhere", async () => {
    const { call, answers } = pendingCall();
    resetCapabilitiesForTests(call);
    render(<Show name="a" />);
    await vi.waitFor(() => expect(answers).toHaveLength(1), { timeout: 10_000 });
    await act(async () => answers[0].reject("no host"));
    expect(shown("a")).toBe("macos dictation:true");
    render(<Show name="b" />);
    expect(shown("b")).toBe("macos dictation:true");
    // The failure is not kept for good: the next load (b's mount) asked again.
    await vi.waitFor(() => expect(call).toHaveBeenCalledTimes(2), { timeout: 10_000 });
    await act(async () => answers[1].resolve(linux));
    expect([shown("a"), shown("b")]).toEqual(["other dictation:false", "other dictation:false"]);
    await loadCapabilities();
    expect(call).toHaveBeenCalledTimes(2);
  });

  it("takes only well-typed fields of the answer", async () => {
    resetCapabilitiesForTests(async () => ({ dictation: "no", sync: false, os: "linux", extra: 1 }));
    expect(await loadCapabilities()).toEqual({ ...defaultCapabilities, sync: false, os: "other" });
  });
});

describe("capabilities in a plain browser", () => {
  it.each([
    ["no entry", null, defaultCapabilities],
    ["not JSON", "{dictation:false", defaultCapabilities],
    ["not an object", "[false]", defaultCapabilities],
    [
      "switches only, booleans only, never os",
      JSON.stringify({ dictation: false, os: "windows", sync: "off", speech: false, appleSources: true }),
      { ...defaultCapabilities, dictation: false, speech: false },
    ],
  ])("override %s", async (_, stored, expected) => {
    const invoke = vi.fn(async () => linux);
    setAccountServices({ inDesktopShell: () => false, invoke: invoke as never });
    if (stored !== null) localStorage.setItem(capabilitiesOverrideKey, stored);
    render(<Show name="a" />);
    expect(await loadCapabilities()).toEqual(expected);
    expect(shown("a")).toBe(`macos dictation:${expected.dictation}`);
    expect(invoke).not.toHaveBeenCalled();
  });
});
