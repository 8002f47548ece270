// A notebook written on disk (bench/notebookCorpus.mjs) as the in-memory file system of the
// page's benches, under "/n".
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { MemoryFs } from "../web/notebook/memoryFs";

export function loadCorpus(dir: string): MemoryFs {
  const fs = new MemoryFs();
  fs.addDir("/n");
  const walk = (rel: string) => {
    for (const e of readdirSync(join(dir, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(r);
      else fs.addFile(`/n/${r}`, readFileSync(join(dir, r), "utf8"));
    }
  };
  walk("");
  return fs;
}
