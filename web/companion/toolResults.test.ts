import { describe, expect, it } from "vitest";
import { stripMarkdownForSpeech } from "./speechText";
import {
  feedbackSentResult,
  formatFetchedPage,
  formatLocalFile,
  formatNotebookNote,
  formatToolError,
  groupProposals,
  stripToolMarkup,
  type Proposal,
} from "./toolResults";

describe("result sections", () => {
  it("frame the text under their heading", () => {
    expect(formatFetchedPage("https://a.example", "Body")).toBe("## Fetched Page\n\nURL: https://a.example\n\nBody");
    expect(formatLocalFile("~/notes.md", "Text")).toBe("## Local File\n\nPath: ~/notes.md\n\nText");
    expect(formatNotebookNote("Profile/about.md", "Me")).toBe("## Notebook Note\n\nPath: Profile/about.md\n\nMe");
    expect(feedbackSentResult()).toMatch(
      /^## Feedback Sent\n\nFeedback delivered to the creators ✓ — the send_feedback call succeeded and the message is on its way to the people who make Orbelin\. /,
    );
  });

  it("tool errors advise a retry only when allowed", () => {
    const closing =
      "Briefly tell the user it didn't work in plain language (no error codes), then continue helping with everything else in their message.";
    expect(formatToolError("fetch_url", "https://a.example", "Fetch error 404")).toBe(
      '## Tool Error\n\nYour fetch_url call for "https://a.example" just failed with: Fetch error 404\n\n' +
        `That tool is unavailable for the rest of this turn — do not call it again. ${closing}`,
    );
    expect(formatToolError("read_note", "about", "not found", true)).toBe(
      '## Tool Error\n\nYour read_note call for "about" just failed with: not found\n\n' +
        `If the error suggests a fixable mistake (like a wrong path), you may try the tool once more with a corrected input. Otherwise, don't retry. ${closing}`,
    );
  });
});

describe("stripToolMarkup", () => {
  it.each([
    ["First.<function_calls><invoke name=\"x\">{}</invoke></function_calls>\n\n\n\nSecond.", "First.\n\nSecond."],
    ["Answer.\n<invoke name=\"web_search\">\n<parameter>q", "Answer."],
    ["A <invoke>x</invoke> B <function_calls> never closed", "A  B"],
    ["<invoker> stays? <invoke_x> too", "<invoker> stays? <invoke_x> too"],
    ["  plain text  \n", "  plain text  \n"],
  ])("%j", (text, cleaned) => {
    expect(stripToolMarkup(text)).toBe(cleaned);
  });
});

describe("groupProposals", () => {
  const proposal = (id: string, name: string, status: Proposal["status"]): Proposal => ({
    id,
    status,
    call: { id: `c-${id}`, name, input: {} },
  });

  it("groups pending proposals by tool in order of first appearance", () => {
    const list = [
      proposal("1", "add_task", "pending"),
      proposal("2", "add_task", "done"),
      proposal("3", "create_note", "pending"),
      proposal("4", "add_task", "pending"),
    ];
    const groups = groupProposals(list);
    expect(groups.map((g) => [g.kind, g.id, g.proposals.map((p) => p.id)])).toEqual([
      ["add_task", "1", ["1", "4"]],
      ["create_note", "3", ["3"]],
    ]);
    expect(groupProposals([proposal("5", "x", "cancelled")])).toEqual([]);
  });
});

describe("stripMarkdownForSpeech", () => {
  it.each([
    [
      "# Plan\n- **Call** the `bank` now\n* see [the docs](https://d.example) ![chart](c.png)",
      "Plan Call the bank now see the docs",
    ],
    ["Use snake_case for ~30m", "Use snakecase for 30m"],
    ["```js\nconst a = 1;\n```", ""],
    ["Before\n```\ncode\n```\nafter", "Before after"],
    ["####### seven stays\n-5 degrees", "####### seven stays -5 degrees"],
  ])("%j", (markdown, spoken) => {
    expect(stripMarkdownForSpeech(markdown)).toBe(spoken);
  });
});
