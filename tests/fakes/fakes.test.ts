// @vitest-environment node
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { describe, expect, it } from "vitest";

describe("fake server process", () => {
  it("prints its port, answers the script before the preset and reports requests", async () => {
    const dir = mkdtempSync(join(tmpdir(), "fakes-"));
    const script = join(dir, "script.json");
    writeFileSync(script, JSON.stringify({ routes: [{ method: "GET", path: "/api/tags", response: { json: { models: [{ name: "m1" }] } } }] }));
    const child = spawn(process.execPath, [join(__dirname, "model-server.mjs"), "--port", "0", "--script", script]);
    try {
      const line = await new Promise<string>((resolve, reject) => {
        createInterface({ input: child.stdout! }).once("line", resolve);
        child.once("exit", (code) => reject(new Error(`exited ${code}`)));
      });
      const base = `http://127.0.0.1:${Number(line)}`;
      expect(await (await fetch(`${base}/api/tags`)).json()).toEqual({ models: [{ name: "m1" }] });
      const stream = await (await fetch(`${base}/v1/chat/completions`, { method: "POST", body: "{}" })).text();
      expect(stream.trimEnd().endsWith("data: [DONE]")).toBe(true);
      const requests = await (await fetch(`${base}/__fake/requests`)).json();
      expect(requests.map((r: { method: string; path: string }) => `${r.method} ${r.path}`)).toEqual([
        "GET /api/tags",
        "POST /v1/chat/completions",
      ]);
    } finally {
      child.kill("SIGTERM");
    }
  });
});
