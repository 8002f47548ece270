import { act, cleanup, render, screen } from "@testing-library/react";
import { Component, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setAppLogSink } from "../services/appLog";
import { Markdown } from "./markdown";
import { afterFirstFrame } from "./onDemand";

// The renderer's code cannot be loaded, as when its file is missing from the build.
vi.mock("./markdownRenderer", () => {
  throw new Error("chunk missing");
});

afterEach(() => {
  cleanup();
  setAppLogSink(null);
});

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? <p>the error panel</p> : this.props.children;
  }
}

describe("Markdown whose renderer fails to load", () => {
  it("keeps the plain text drawn, never the error panel, and logs the failure once", async () => {
    await afterFirstFrame();
    const logged: [string, string][] = [];
    setAppLogSink((_time, level, message) => logged.push([level, message]));
    render(
      <Boundary>
        <Markdown>{"**Hello** there"}</Markdown>
        <Markdown>{"Second bubble"}</Markdown>
      </Boundary>,
    );
    await vi.waitFor(() => expect(logged).toHaveLength(1), { timeout: 10_000 });
    await act(async () => {});
    expect(screen.queryByText("the error panel")).toBeNull();
    expect(screen.getByText("**Hello** there").className).toBe("md-pending");
    expect(screen.getByText("Second bubble")).toBeTruthy();
    expect(logged[0][0]).toBe("error");
    expect(logged[0][1]).toMatch(/^The Markdown renderer couldn.t be loaded, so messages show as plain text — Error/);
  });
});
