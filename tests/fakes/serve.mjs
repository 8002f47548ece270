#!/usr/bin/env node
// Runs a fake server as its own process:
//   node tests/fakes/serve.mjs [--preset model|tavily|page|none] [--port 0] [--script file.json]
// Prints the chosen port on the first line of stdout and serves until SIGINT or SIGTERM.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { startFakeServer } from "./fake-http.mjs";
import { presets } from "./presets.mjs";

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    if (!key.startsWith("--")) throw new Error(`unexpected argument ${key}`);
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${key} needs a value`);
    args[key.slice(2)] = value;
    i++;
  }
  return args;
}

export async function main(defaults = {}) {
  let args;
  try {
    args = { ...defaults, ...parseArgs(process.argv.slice(2)) };
  } catch (error) {
    process.stderr.write(`${error.message}\nusage: serve.mjs [--preset model|tavily|page|none] [--port N] [--script file.json]\n`);
    process.exit(2);
  }
  const preset = presets[args.preset ?? "none"];
  if (!preset) {
    process.stderr.write(`unknown preset ${args.preset}\n`);
    process.exit(2);
  }
  const scripted = args.script ? JSON.parse(readFileSync(args.script, "utf8")).routes ?? [] : [];
  const server = await startFakeServer({ port: Number(args.port ?? 0), routes: [...scripted, ...preset()] });
  process.stdout.write(`${server.port}\n`);
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  await main();
}
