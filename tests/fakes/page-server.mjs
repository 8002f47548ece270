#!/usr/bin/env node
// The fake page service as its own process; same options as serve.mjs (preset "page").
import { main } from "./serve.mjs";

await main({ preset: "page" });
