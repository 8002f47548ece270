#!/usr/bin/env node
// The fake model service as its own process; same options as serve.mjs (preset "model").
import { main } from "./serve.mjs";

await main({ preset: "model" });
