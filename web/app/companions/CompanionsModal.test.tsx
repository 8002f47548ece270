import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";

const services = vi.hoisted(() => ({
  pickAvatarImage: vi.fn(),
  generateCharacterSheet: vi.fn(),
  listVoices: vi.fn(),
  speakText: vi.fn(),
}));
vi.mock("./services", async (importOriginal) => ({ ...(await importOriginal<object>()), ...services }));
const updateSettings = vi.hoisted(() => vi.fn());
vi.mock("../../settings/settings", async (importOriginal) => ({ ...(await importOriginal<object>()), updateSettings }));

import { CompanionsModal } from "./CompanionsModal";
import { defaultSettings, type AppSettings } from "../../settings/settings";
import type { CustomCompanion } from "../../settings/customCompanions";
import type { CompanionsModalProps } from "./CompanionsModal";

afterEach(cleanup);
beforeEach(() => {
  for (const fn of Object.values(services)) fn.mockReset();
  services.listVoices.mockResolvedValue([
    { id: "en-gb", name: "English (Great Britain)", language: "en-GB", quality: "default" },
    { id: "de", name: "German", language: "de", quality: "default" },
  ]);
  services.speakText.mockResolvedValue(undefined);
  updateSettings.mockReset();
});

const owl: CustomCompanion = {
  id: "c-owl",
  name: "Owl",
  hook: "Sees in the dark.",
  tags: "wise · quiet · nocturnal",
  lore: "Lives in the attic.",
  personality: "- wise",
  voice: "Soft hoots.",
  initials: "OW",
  theme: { primary: "#224466", accent: "#88aacc", surface: "s", border: "b", glow: "g" },
  createdAt: "2026-01-01T00:00:00.000Z",
};

async function open(settings: Partial<AppSettings> = {}, companion = "journal") {
  const props: CompanionsModalProps = {
    settings: { ...defaultSettings, ...settings },
    companion,
    onSelectCompanion: vi.fn(),
    onSave: vi.fn(),
    onClose: vi.fn(),
    onOpenTechnicalSettings: vi.fn(),
  };
  await act(async () => {
    render(<CompanionsModal {...props} />);
  });
  return props;
}

const list = () => within(screen.getByRole("navigation", { name: "Companion list" }));
const entryOf = (id: string) => document.querySelector(`[data-companion-id="${id}"]`) as HTMLElement;
const pick = (id: string) => fireEvent.click(entryOf(id));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const heading = () => document.querySelector(".companions-band-name")!.textContent;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });

describe("CompanionsModal", () => {
  it("lists the built-ins in roster order, then the own companions, marking the current one; built-ins can't be edited or deleted", async () => {
    await open({ customCompanions: { "c-owl": owl, "c-gone": null } }, "nyxa");
    expect(document.querySelector('[data-slot="companions"]')).toBeTruthy();
    expect(screen.getByText("Choose your companion and personalise how they work with you.")).toBeTruthy();
    const names = list()
      .getAllByRole("button")
      .map((b) => b.querySelector(".companions-entry-name")?.textContent ?? b.textContent);
    expect(names).toEqual(["Orbel", "Sarev", "Bastel", "Ilvane", "Pexo", "Mirel", "Nyxa", "Owl", "Create your own"]);
    expect(list().getByText("Orbel’s voices")).toBeTruthy();
    expect(entryOf("nyxa").textContent).toContain("nocturnal · curious · undogmatic");
    expect(document.querySelectorAll("[data-current]")).toHaveLength(1);
    expect(entryOf("nyxa").querySelector("[data-current]")).toBeTruthy();
    expect(heading()).toBe("Nyxa");
    expect(screen.getByText("The dream advisor. Reads the dream, then hands it back to you.")).toBeTruthy();
    expect(screen.queryByText("Edit character sheet")).toBeNull();
    expect(screen.queryByText("Delete companion")).toBeNull();

    pick("journal");
    expect(heading()).toBe("Orbel");
    expect(screen.getByRole("img", { name: "Orbel" })).toBeTruthy();
    expect(entryOf("journal").getAttribute("aria-pressed")).toBe("true");
    expect(entryOf("nyxa").querySelector("[data-current]")).toBeTruthy();
  });

  it("shows an own companion stored without a name under a visible name in the roster and its heading", async () => {
    await open({ customCompanions: { "c-owl": { ...owl, name: "" } } }, "c-owl");
    expect(entryOf("c-owl").querySelector(".companions-entry-name")?.textContent).toBe("Unnamed companion");
    expect(heading()).toBe("Unnamed companion");
  });

  it("merges personal settings into the copy and saves them in one update, making the shown companion current", async () => {
    const props = await open({ companionConfigs: { doll: { name: "Honey" } } }, "journal");
    pick("nyxa");
    type("Display name", "Moth");
    expect(heading()).toBe("Moth");
    expect(screen.getByText("Extra context Moth should always keep in mind.")).toBeTruthy();
    expect(screen.getByText("How Moth sounds when replies are spoken aloud.")).toBeTruthy();
    type("Personal context", "I dream a lot.");
    type("Voice", "de");
    type("Display name", "");
    expect(field("Display name").placeholder).toBe("Nyxa");
    expect(heading()).toBe("Nyxa");
    pick("pexo");
    type("Display name", "   ");
    expect(heading()).toBe("   ");
    type("Display name", "");
    pick("doll");
    expect(updateSettings).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const patch = {
      companionConfigs: { doll: { name: "Honey" }, nyxa: { customPrompt: "I dream a lot.", voiceId: "de" }, pexo: {} },
      customCompanions: {},
    };
    expect(updateSettings.mock.calls).toEqual([[patch]]);
    expect(JSON.stringify(updateSettings.mock.calls[0][0].companionConfigs.pexo)).toBe("{}");
    expect(props.onSelectCompanion).toHaveBeenCalledWith("doll");
    expect(props.onSave).toHaveBeenCalledWith({ ...props.settings, ...patch });
    expect(props.onClose).toHaveBeenCalledOnce();
  });

  it("writes both maps as empty ones when saved unchanged, keeping the current companion", async () => {
    const props = await open({}, "bastel");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(updateSettings).toHaveBeenCalledWith({ companionConfigs: {}, customCompanions: {} });
    expect(props.onSelectCompanion).toHaveBeenCalledWith("bastel");
  });

  it.each([
    ["Cancel", (props: CompanionsModalProps) => fireEvent.click(screen.getByRole("button", { name: "Cancel" })), "onClose"],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" }), "onClose"],
    ["the scrim", () => fireEvent.click(document.querySelector('[data-slot="companions"]')!), "onClose"],
    ["Technical settings", () => fireEvent.click(screen.getByText("Technical settings →")), "onOpenTechnicalSettings"],
  ] as const)("leaves without saving through %s", async (_how, leave, handler) => {
    const props = await open({ customCompanions: { "c-owl": owl } }, "c-owl");
    type("Display name", "Hoot");
    fireEvent.click(screen.getByRole("dialog", { name: "Companions" }));
    expect(props.onClose).not.toHaveBeenCalled();
    leave(props);
    expect(props[handler]).toHaveBeenCalledOnce();
    expect(updateSettings).not.toHaveBeenCalled();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(props.onSelectCompanion).not.toHaveBeenCalled();
  });

  it("offers the system voices once loaded, keeps an unknown stored voice, and previews with the right voice", async () => {
    await open({ voiceId: "", companionConfigs: { doll: { voiceId: "gone" }, nyxa: { voiceId: "en-gb" } } }, "journal");
    expect(services.listVoices).toHaveBeenCalledOnce();
    const options = Array.from(field("Voice").querySelectorAll("option")).map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ["", "Use default voice"],
      ["en-gb", "English (Great Britain) (en-GB)"],
      ["de", "German (de)"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    pick("nyxa");
    expect(field("Voice").value).toBe("en-gb");
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(services.speakText.mock.calls).toEqual([
      ["Hi, I'm Orbel — this is how I'll sound.", null],
      ["Hi, I'm Nyxa — this is how I'll sound.", "en-gb"],
    ]);
    pick("doll");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(updateSettings.mock.calls[0][0].companionConfigs.doll).toEqual({ voiceId: "gone" });
  });

  it("offers only the default voice when the list fails, previews with the global voice, and ignores a failed preview", async () => {
    services.listVoices.mockRejectedValue(new Error("no speech"));
    services.speakText.mockRejectedValue(new Error("busy"));
    await open({ voiceId: "global" }, "doll");
    expect(field("Voice").querySelectorAll("option")).toHaveLength(1);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    expect(services.speakText).toHaveBeenCalledWith("Hi, I'm Mirel — this is how I'll sound.", "global");
  });

  it("shows an own companion's sheet name in the list and its display name elsewhere, and deletes it from the copies", async () => {
    const settings = { customCompanions: { "c-owl": owl }, companionConfigs: { "c-owl": { name: "Hoot" }, doll: { name: "Honey" } } };
    let props = await open(settings, "doll");
    pick("c-owl");
    expect(entryOf("c-owl").textContent).toContain("Owl");
    expect(entryOf("c-owl").textContent).toContain("wise · quiet · nocturnal");
    expect(heading()).toBe("Hoot");
    expect(field("Display name").placeholder).toBe("Owl");
    expect(screen.getByText("Edit character sheet")).toBeTruthy();
    // Without a picture the band shows the initials at 140 px.
    expect(document.querySelector(".companions-band .companion-avatar")!.textContent).toBe("OW");

    fireEvent.click(screen.getByRole("button", { name: "Delete Hoot" }));
    expect(entryOf("c-owl")).toBeNull();
    expect(heading()).toBe("Orbel");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(updateSettings).toHaveBeenCalledWith({ companionConfigs: { doll: { name: "Honey" } }, customCompanions: {} });
    expect(props.onSelectCompanion).toHaveBeenCalledWith("journal");

    cleanup();
    updateSettings.mockReset();
    props = await open(settings, "c-owl");
    fireEvent.click(screen.getByRole("button", { name: "Delete Hoot" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(updateSettings).not.toHaveBeenCalled();
    expect(props.settings.customCompanions).toEqual({ "c-owl": owl });
    expect(props.settings.companionConfigs).toEqual(settings.companionConfigs);
  });

  it("creates a companion and shows it, Save stores it with the window's edits; Escape before \"Save companion\" drops it", async () => {
    let props = await open();
    fireEvent.click(screen.getByRole("button", { name: "Create your own" }));
    fireEvent.click(screen.getByText("Skip — I'll fill it in myself"));
    fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: "Rex" } });
    fireEvent.click(screen.getByRole("button", { name: "Save companion" }));
    expect(screen.queryByText("Create a companion")).toBeNull();
    expect(heading()).toBe("Rex");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const stored = updateSettings.mock.calls.at(-1)![0].customCompanions;
    const [id] = Object.keys(stored);
    expect(stored[id]).toMatchObject({ id, name: "Rex", initials: "RE" });
    expect(props.onSelectCompanion).toHaveBeenCalledWith(id);

    cleanup();
    updateSettings.mockReset();
    props = await open();
    fireEvent.click(screen.getByRole("button", { name: "Create your own" }));
    // A click on the creation dialog's scrim closes only that dialog.
    fireEvent.click(document.querySelector('[data-dialog="create-companion"]')!);
    expect(screen.queryByText("Create a companion")).toBeNull();
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Create your own" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(props.onClose).toHaveBeenCalledOnce();
    expect(updateSettings).not.toHaveBeenCalled();
  });

  it('"Save companion" stores the new companion at once, beside the stored ones; Cancel or Escape afterwards keeps it', async () => {
    for (const leave of ["Cancel", "Escape"]) {
      cleanup();
      updateSettings.mockReset();
      const props = await open({ customCompanions: { "c-owl": owl } }, "c-owl");
      // An unsaved deletion in the window is not written with it.
      fireEvent.click(screen.getByRole("button", { name: "Delete Owl" }));
      for (const name of ["Rex", "Ida"]) {
        fireEvent.click(screen.getByRole("button", { name: "Create your own" }));
        fireEvent.click(screen.getByText("Skip — I'll fill it in myself"));
        fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: name } });
        fireEvent.click(screen.getByRole("button", { name: "Save companion" }));
      }
      expect(updateSettings).toHaveBeenCalledTimes(2);
      const stored = updateSettings.mock.calls[1][0].customCompanions;
      expect(Object.values(stored).map((c) => (c as CustomCompanion).name)).toEqual(["Owl", "Rex", "Ida"]);
      expect(stored["c-owl"]).toEqual(owl);
      expect(props.onSave).toHaveBeenLastCalledWith({ ...props.settings, customCompanions: stored });
      expect(props.onClose).not.toHaveBeenCalled();

      if (leave === "Cancel") fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      else fireEvent.keyDown(window, { key: "Escape" });
      expect(props.onClose).toHaveBeenCalledOnce();
      expect(updateSettings).toHaveBeenCalledTimes(2);
    }
  });

  it("edits an own companion's sheet in place, keeping id and creation time and deriving the colours again", async () => {
    const other = { ...owl, id: "c-cat", name: "Cat" };
    const props = await open({ customCompanions: { "c-owl": owl, "c-cat": other } }, "c-owl");
    fireEvent.click(screen.getByText("Edit character sheet"));
    const overlay = within(screen.getByRole("dialog", { name: "Edit character sheet" }));
    expect(overlay.getByText("This is what shapes how they talk. Nothing's saved until you save the Companions window.")).toBeTruthy();
    expect((overlay.getByPlaceholderText("Name") as HTMLInputElement).value).toBe("Owl");
    fireEvent.change(overlay.getByPlaceholderText("Name"), { target: { value: "  " } });
    expect((overlay.getByRole("button", { name: "Done" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(overlay.getByPlaceholderText("Name"), { target: { value: "Night Owl " } });
    fireEvent.change(overlay.getByLabelText("Primary color"), { target: { value: "#ff0000" } });
    fireEvent.click(overlay.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog", { name: "Edit character sheet" })).toBeNull();

    expect(entryOf("c-owl").textContent).toContain("Night Owl");
    fireEvent.click(screen.getByText("Edit character sheet"));
    fireEvent.change(screen.getByPlaceholderText("Name"), { target: { value: "Dropped" } });
    fireEvent.click(document.querySelector('[data-dialog="edit-sheet"]')!);
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Edit character sheet"));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Edit character sheet" })).getByRole("button", { name: "Cancel" }));

    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const stored = updateSettings.mock.calls.at(-1)![0].customCompanions;
    expect(Object.keys(stored)).toEqual(["c-owl", "c-cat"]);
    expect(stored["c-owl"]).toEqual({
      ...owl,
      name: "Night Owl",
      initials: "NO",
      theme: { primary: "#ff0000", accent: "#88aacc", surface: "rgba(255, 0, 0, 0.12)", border: "rgba(255, 0, 0, 0.26)", glow: "rgba(255, 0, 0, 0.20)" },
    });
  });

  it("shows a current own companion missing from the settings as a bare card", async () => {
    await open({}, "c-missing");
    expect(heading()).toBe("Companion");
    expect(field("Display name").placeholder).toBe("Companion");
    expect(document.querySelector(".companions-band .companion-avatar")!.textContent).toBe("?");
    expect(screen.queryByText("Edit character sheet")).toBeNull();
    expect(screen.queryByText("Delete companion")).toBeNull();
  });
});
