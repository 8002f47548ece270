// The head every "About Me" profile note starts with: its front matter and title.

/** The profile note's opening lines, dated `date`, ending with the blank line under the title. */
export function profileNoteHead(date: string): string[] {
  return [
    "---",
    "type: reference",
    "status: active",
    `updated: ${date}`,
    "project: personal",
    "---",
    "",
    "# About Me",
    "",
  ];
}
