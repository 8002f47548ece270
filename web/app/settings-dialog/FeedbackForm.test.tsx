import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

vi.mock("../hostAdapter", () => ({ inDesktopShell: false, invoke: vi.fn(), listen: vi.fn(), appWindow: {} }));

import { FeedbackForm } from "./FeedbackForm";
import { setSettingsDialogServices } from "./services";
import { resetServiceEndpoints, setServiceEndpoints } from "../../services/endpoints";

const sendFeedback = vi.fn();

beforeEach(() => {
  sendFeedback.mockReset().mockResolvedValue(undefined);
  setSettingsDialogServices({ sendFeedback });
  setServiceEndpoints({ cloudApiBase: "https://cloud.test" });
});
afterEach(() => {
  cleanup();
  resetServiceEndpoints();
  setSettingsDialogServices(null);
});

const field = () => screen.getByPlaceholderText(/^Anything delighting you or bugging you\?/) as HTMLTextAreaElement;
const button = () => screen.getByRole("button", { name: /Send to the creators|Sending…/ }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });

describe("FeedbackForm", () => {
  it("stays disabled for blank text and sends the trimmed text with the context and token", async () => {
    render(<FeedbackForm deviceToken="tok-1" />);
    type("  \n \n ");
    expect(button().disabled).toBe(true);
    type("\n  Love the week view.  \n");
    fireEvent.click(button());
    await screen.findByText("Sent — thank you!");
    expect(sendFeedback).toHaveBeenCalledWith("Love the week view.", "settings", "tok-1");
    expect(field().value).toBe("");
    expect(button().disabled).toBe(true);
    type("x");
    expect(screen.queryByText("Sent — thank you!")).toBeNull();
  });

  it("sends without a token when the device isn't linked", async () => {
    render(<FeedbackForm deviceToken="" />);
    type("hi");
    fireEvent.click(button());
    await screen.findByText("Sent — thank you!");
    expect(sendFeedback.mock.calls[0][2]).toBeUndefined();
  });

  it("keeps the text after a failure, and the next edit clears the error line", async () => {
    sendFeedback.mockRejectedValueOnce(new Error("Feedback send failed (500)"));
    render(<FeedbackForm />);
    type("broken");
    fireEvent.click(button());
    await screen.findByText("Couldn't send right now — try again in a bit.");
    expect(screen.queryByText(/500/)).toBeNull();
    expect(field().value).toBe("broken");
    type("broken!");
    expect(screen.queryByText("Couldn't send right now — try again in a bit.")).toBeNull();
  });

  it("sends one at a time; a success clears text typed meanwhile", async () => {
    let finish: () => void = () => {};
    sendFeedback.mockImplementationOnce(() => new Promise<void>((resolve) => (finish = resolve)));
    render(<FeedbackForm />);
    type("first");
    fireEvent.click(button());
    expect(button().textContent).toBe("Sending…");
    expect(button().disabled).toBe(true);
    type("first and more");
    fireEvent.click(button());
    expect(sendFeedback).toHaveBeenCalledTimes(1);
    await act(async () => finish());
    expect(field().value).toBe("");
  });

  it("keeps the first 4,000 characters of a longer paste", () => {
    render(<FeedbackForm />);
    type("a".repeat(4100));
    expect(field().value).toHaveLength(4000);
    expect(field().maxLength).toBe(4000);
  });
});
