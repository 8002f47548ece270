#!/usr/bin/env node
// Reads the imports of the page's code (web/, tests included, type-only and lazy imports
// counted) and fails when the layering breaks:
//  - a module outside web/app imports web/app: the frame sits on top and nothing imports it;
//  - two top folders of web/ import each other, directly or round a longer loop;
//  - files import each other in a loop.
// Each fault is printed with the imports that make it. Run: node tools/check_imports.mjs
import { fileURLToPath } from "node:url";

let cruise, extractTSConfig;
try {
  ({ cruise } = await import("dependency-cruiser"));
  ({ default: extractTSConfig } = await import("dependency-cruiser/config-utl/extract-ts-config"));
} catch (failure) {
  if (failure?.code !== "ERR_MODULE_NOT_FOUND") throw failure;
  console.error("imports: dependency-cruiser is not installed; scripts/setup (npm ci) installs it");
  process.exit(1);
}

process.chdir(fileURLToPath(new URL("..", import.meta.url)));

const frameRule = "into-the-frame";
const fileCycleRule = "file-cycle";

const ruleSet = {
  forbidden: [
    {
      name: frameRule,
      severity: "error",
      from: { path: "^web/[^/]+/", pathNot: "^web/app/" },
      to: { path: "^web/app/" },
    },
    { name: fileCycleRule, severity: "error", from: { path: "^web/" }, to: { circular: true } },
  ],
};

const { output } = await cruise(
  ["web"],
  {
    validate: true,
    ruleSet,
    outputType: "json",
    tsPreCompilationDeps: true,
    doNotFollow: { path: "node_modules" },
    exclude: { path: "^web/public/" },
  },
  {},
  { tsConfig: extractTSConfig("tsconfig.json") },
);
const result = typeof output === "string" ? JSON.parse(output) : output;

const faults = [];

// web/main.tsx (the entry) stands above every folder and belongs to none.
const topFolder = (path) => /^web\/[^/]+\//.exec(path)?.[0].slice(0, -1);

for (const violation of result.summary.violations) {
  if (violation.rule.name === frameRule) {
    faults.push(`${violation.from} imports ${violation.to}: only web/app may import web/app (the frame assembles the layers below it)`);
  }
}

// File loops: each reported once, however many of its members the cruise found it from.
const seenLoops = new Set();
for (const violation of result.summary.violations) {
  if (violation.rule.name !== fileCycleRule) continue;
  const members = (violation.cycle ?? []).map((step) => (typeof step === "string" ? step : step.name));
  const loop = [violation.from, ...members];
  const key = [...new Set(loop)].sort().join("\n");
  if (seenLoops.has(key)) continue;
  seenLoops.add(key);
  faults.push(`files import each other in a loop: ${loop.join(" → ")}`);
}

// Folder loops: the imports between top folders, one example import kept per pair.
const example = new Map();
for (const module of result.modules) {
  const from = topFolder(module.source);
  if (!from) continue;
  for (const dependency of module.dependencies) {
    const to = topFolder(dependency.resolved);
    if (!to || to === from || dependency.couldNotResolve) continue;
    if (!example.has(from)) example.set(from, new Map());
    if (!example.get(from).has(to)) example.get(from).set(to, `${module.source} → ${dependency.resolved}`);
  }
}
const folders = [...example.keys()].sort();
const next = (folder) => [...(example.get(folder)?.keys() ?? [])].sort();

// Strongly connected groups of folders (Tarjan); every group of two or more holds a loop.
const index = new Map();
const low = new Map();
const stack = [];
const onStack = new Set();
const groups = [];
let counter = 0;
function visit(folder) {
  index.set(folder, counter);
  low.set(folder, counter);
  counter += 1;
  stack.push(folder);
  onStack.add(folder);
  for (const to of next(folder)) {
    if (!index.has(to)) {
      visit(to);
      low.set(folder, Math.min(low.get(folder), low.get(to)));
    } else if (onStack.has(to)) {
      low.set(folder, Math.min(low.get(folder), index.get(to)));
    }
  }
  if (low.get(folder) === index.get(folder)) {
    const group = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      group.push(member);
    } while (member !== folder);
    if (group.length > 1) groups.push(group.sort());
  }
}
for (const folder of folders) if (!index.has(folder)) visit(folder);

// One shortest loop per group, from its first folder back to it.
for (const group of groups) {
  const start = group[0];
  const inGroup = new Set(group);
  const cameFrom = new Map();
  const queue = [start];
  let last;
  while (queue.length > 0 && last === undefined) {
    const folder = queue.shift();
    for (const to of next(folder)) {
      if (!inGroup.has(to)) continue;
      if (to === start) {
        last = folder;
        break;
      }
      if (!cameFrom.has(to)) {
        cameFrom.set(to, folder);
        queue.push(to);
      }
    }
  }
  const path = [last];
  while (path[0] !== start) path.unshift(cameFrom.get(path[0]));
  path.push(start);
  const onLoop = new Set(path.slice(1).map((to, at) => `${path[at]} ${to}`));
  const steps = path.slice(1).map((to, at) => `    ${example.get(path[at]).get(to)}`);
  let text = `folders import each other: ${path.join(" → ")}, through\n${steps.join("\n")}`;
  const rest = group.flatMap((from) =>
    next(from)
      .filter((to) => inGroup.has(to) && !onLoop.has(`${from} ${to}`))
      .map((to) => `    ${example.get(from).get(to)}`),
  );
  if (rest.length > 0) text += `\n  and in the same knot (${group.join(", ")}):\n${rest.join("\n")}`;
  faults.push(text);
}

if (faults.length > 0) {
  for (const fault of faults) console.error(`imports: ${fault}`);
  console.error(`imports: ${faults.length} layering fault${faults.length === 1 ? "" : "s"} in web/`);
  process.exit(1);
}
console.log(`imports: ${result.summary.totalCruised} modules, no layering fault`);
