export const noteBytes: number;
/** Writes the benchmarks' notebook under `root`; returns the notebook-relative paths written. */
export function writeNotebookCorpus(root: string, noteCount: number): string[];
