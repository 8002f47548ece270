#!/usr/bin/env node
// The fake tavily service as its own process; same options as serve.mjs (preset "tavily").
import { main } from "./serve.mjs";

await main({ preset: "tavily" });
