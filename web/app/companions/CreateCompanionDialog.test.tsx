import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

const services = vi.hoisted(() => ({
  pickAvatarImage: vi.fn(),
  generateCharacterSheet: vi.fn(),
  listVoices: vi.fn(),
  speakText: vi.fn(),
}));
vi.mock("./services", async (importOriginal) => ({ ...(await importOriginal<object>()), ...services }));

import { CreateCompanionDialog } from "./CreateCompanionDialog";
import { defaultSettings } from "../../settings/settings";
import type { CharacterSheet } from "./services";

afterEach(cleanup);
beforeEach(() => {
  for (const fn of Object.values(services)) fn.mockReset();
});

const sheet: CharacterSheet = {
  name: "Rex",
  hook: "Gruff, secretly kind.",
  tags: "gruff · loyal · loud",
  lore: "Mascot since 1962.",
  personality: "- blunt\n- warm",
  voice: "Like a gym coach.",
  primary: "#112233",
  accent: "#445566",
};

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function open() {
  const onSave = vi.fn();
  const onCancel = vi.fn();
  render(<CreateCompanionDialog settings={defaultSettings} onSave={onSave} onCancel={onCancel} />);
  return { onSave, onCancel };
}

const describeBox = () => screen.getByPlaceholderText(/^e\.g\. "Our university's bulldog mascot/);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("CreateCompanionDialog", () => {
  it("generates a sheet from the description as typed, shows it for review and saves it trimmed with a fresh id", async () => {
    const reply = deferred<CharacterSheet>();
    services.generateCharacterSheet.mockReturnValue(reply.promise);
    const { onSave } = open();
    expect(screen.getByText("Describe who you want — a school mascot, a pet, an original character.")).toBeTruthy();
    expect(document.activeElement).toBe(describeBox());
    expect(button("Generate with AI").disabled).toBe(true);
    fireEvent.change(describeBox(), { target: { value: "   " } });
    expect(button("Generate with AI").disabled).toBe(true);

    fireEvent.change(describeBox(), { target: { value: " a bulldog " } });
    fireEvent.click(button("Generate with AI"));
    expect(services.generateCharacterSheet).toHaveBeenCalledWith(defaultSettings, " a bulldog ");
    expect(button("Generating…").disabled).toBe(true);
    // Skipping waits for the reply, so it can never overwrite a sheet being filled in by hand.
    expect(button("Skip — I'll fill it in myself").disabled).toBe(true);
    await act(async () => reply.resolve(sheet));

    expect(screen.getByText("Review and tweak before saving. Nothing's final until you save.")).toBeTruthy();
    expect((screen.getByPlaceholderText("Name") as HTMLInputElement).value).toBe("Rex");
    expect((screen.getByLabelText("Lore") as HTMLTextAreaElement).value).toBe("Mascot since 1962.");
    fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: "  Captain Bark  " } });
    fireEvent.click(button("Save companion"));
    fireEvent.click(button("Save companion"));
    const [first] = onSave.mock.calls[0];
    const [second] = onSave.mock.calls[1];
    expect(first).toMatchObject({ name: "Captain Bark", initials: "CB", hook: "Gruff, secretly kind." });
    expect(first.theme).toMatchObject({ primary: "#112233", accent: "#445566", surface: "rgba(17, 34, 51, 0.12)" });
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(first.createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect("image" in first).toBe(false);
    expect(second.id).not.toBe(first.id);
  });

  it("opens the review with the failure text, an empty form and the default colours when generation fails", async () => {
    services.generateCharacterSheet.mockRejectedValue(new Error("no source"));
    open();
    fireEvent.change(describeBox(), { target: { value: "a pet" } });
    await act(async () => fireEvent.click(button("Generate with AI")));
    expect(screen.getByRole("alert").textContent).toBe("Couldn't generate a character sheet — fill it in below instead.");
    expect((screen.getByPlaceholderText("Name") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("Primary color") as HTMLInputElement).value.toUpperCase()).toBe("#7A5CFF");
    expect((screen.getByLabelText("Accent color") as HTMLInputElement).value.toUpperCase()).toBe("#A78BFA");
    expect(button("Save companion").disabled).toBe(true);
    expect(button("Choose avatar image").textContent).toBe("?");
    fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: "   " } });
    expect(button("Save companion").disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: "Rex" } });
    expect(button("Choose avatar image").textContent).toBe("RE");
  });

  it("keeps a picture chosen first through skip, back and a generation; shows and saves an invalid colour as the default", async () => {
    services.pickAvatarImage.mockResolvedValueOnce({ dataUrl: "data:image/png;base64,AAA", mediaType: "image/png" });
    services.generateCharacterSheet.mockResolvedValue({ ...sheet, primary: "#abc", accent: "teal" });
    const { onSave } = open();
    await act(async () => fireEvent.click(button("Choose avatar image")));
    expect(document.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,AAA");

    fireEvent.click(button("Skip — I'll fill it in myself"));
    expect(screen.getByRole("button", { name: "Choose avatar image" }).querySelector("img")!.getAttribute("src")).toBe(
      "data:image/png;base64,AAA",
    );
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(button("← Back"));
    fireEvent.change(describeBox(), { target: { value: "a pet" } });
    await act(async () => fireEvent.click(button("Generate with AI")));
    expect((screen.getByLabelText("Primary color") as HTMLInputElement).value.toUpperCase()).toBe("#7A5CFF");
    fireEvent.click(button("Save companion"));
    expect(onSave.mock.calls[0][0]).toMatchObject({
      name: "Rex",
      image: "data:image/png;base64,AAA",
      theme: { primary: "#7A5CFF", accent: "#A78BFA" },
    });
  });

  it("ignores a cancelled or unreadable pick, and cancels on its button and on the scrim but not inside the panel", async () => {
    services.pickAvatarImage.mockResolvedValueOnce(null).mockRejectedValueOnce(new Error("outside home"));
    const { onCancel } = open();
    await act(async () => fireEvent.click(button("Choose avatar image")));
    await act(async () => fireEvent.click(button("Choose avatar image")));
    expect(document.querySelector("img")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(screen.getByRole("dialog"));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('[data-dialog="create-companion"]')!);
    fireEvent.click(button("Cancel"));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("drops a reply that arrives after the dialog closed", async () => {
    const reply = deferred<CharacterSheet>();
    services.generateCharacterSheet.mockReturnValue(reply.promise);
    const { onCancel } = open();
    fireEvent.change(describeBox(), { target: { value: "a pet" } });
    fireEvent.click(button("Generate with AI"));
    expect(button("Cancel").disabled).toBe(false);
    cleanup();
    const errors = vi.spyOn(console, "error");
    await act(async () => reply.resolve(sheet));
    expect(errors).not.toHaveBeenCalled();
    expect(onCancel).not.toHaveBeenCalled();
  });
});
