// The note score, counted: a pass over the notes scores each once, so the count tells how many
// passes ran. A test file mocks the grammar with it:
//   const { scoring, countedGrammar } = await vi.hoisted(() => import("…/notebook/testing/countedScoring"));
//   vi.mock("…/notebook/grammar", countedGrammar);
import type * as Grammar from "../grammar";

export const scoring = { calls: 0 };

export async function countedGrammar(importOriginal: () => Promise<unknown>): Promise<typeof Grammar> {
  const real = (await importOriginal()) as typeof Grammar;
  return {
    ...real,
    noteFileScore: (...args: Parameters<typeof real.noteFileScore>) => {
      scoring.calls++;
      return real.noteFileScore(...args);
    },
  };
}
