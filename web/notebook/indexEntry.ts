// An entry of the notebook index: one note's metadata, counts and links, over its own text.
import { keptTextFileOf, sameText, textLengthOf, type KeptTextFile, type TextHolder } from "./keptText";
import { indexBodyText } from "./termTable";

/** A note's weight in its score by its type. */
export const indexTypeWeights: Readonly<Record<string, number>> = {
  weekly: 10,
  tracker: 9,
  plan: 8,
  journal: 4,
  daily: 4,
  reference: 3,
};
export const otherIndexTypeWeight = 2;
export const weightOf = (type: string): number =>
  Object.prototype.hasOwnProperty.call(indexTypeWeights, type) ? indexTypeWeights[type] : otherIndexTypeWeight;

export interface IndexEntryMeta {
  type: string;
  status: string;
  updated: string;
  project: string;
  tags: string[];
}

/** Where entries' link targets are kept, as runs of numbers (`NoteLinks` of `noteGroups.ts`). */
export interface LinkStore {
  readonly held: Uint32Array;
  linksOf(from: number, count: number): string[];
  put(links: readonly string[], done: number): number;
}

/** An entry of the index: a note's metadata, counts and links, over the note's own text. */
export class IndexEntry {
  /** The place of the note in the notebook's order (the order its files were listed in). */
  rank = 0;
  score = 0;
  /**
   * What the note's backlinks add to a relevance (up to 20, in the low bits), and whether its
   * project is a priority or deprioritised one: one number, read and set by their names.
   */
  private marks = 0;
  readonly projectLower: string;
  readonly tagsLower: readonly string[];
  constructor(
    readonly id: number,
    readonly path: string,
    readonly slug: string,
    readonly meta: IndexEntryMeta,
    readonly wordCount: number,
    /** The store of the note's link targets, where their run starts in it and how long it is. */
    private links: LinkStore,
    private from: number,
    readonly linkCount: number,
    readonly updatedAt: number | null,
    /** The note's whole text, as read, or the note that holds it (kept as bytes until asked for). */
    text: string | TextHolder,
    /** The project and tags lower-cased, where the caller has them (as the constructor would make them). */
    lower?: { project: string; tags: readonly string[] },
  ) {
    this.source = text;
    if (lower) {
      this.projectLower = lower.project;
      this.tagsLower = lower.tags;
      return;
    }
    this.projectLower = meta.project.toLowerCase();
    const tagsLower = meta.tags.map((t) => t.toLowerCase());
    this.tagsLower = tagsLower.every((t, i) => t === meta.tags[i]) ? meta.tags : tagsLower;
  }

  private source: string | TextHolder;

  /** The link targets the note names, in its order (a new array). */
  get outlinks(): readonly string[] {
    return this.links.linksOf(this.from, this.linkCount);
  }

  /** The numbers of the link targets (in the store's names): from `linksFrom`, `linkCount` of them. */
  get linkRun(): Uint32Array {
    return this.links.held;
  }

  get linksFrom(): number {
    return this.from;
  }

  /** Moves the note's links to the end of another store (naming them there). */
  moveLinks(store: LinkStore): void {
    const from = store.put(this.outlinks, 1);
    this.links = store;
    this.from = from;
  }

  get backlinkBonus(): number {
    return this.marks & 255;
  }

  set backlinkBonus(bonus: number) {
    this.marks = (this.marks & ~255) | bonus;
  }

  get priority(): boolean {
    return (this.marks & 256) !== 0;
  }

  set priority(on: boolean) {
    this.marks = on ? this.marks | 256 : this.marks & ~256;
  }

  get suppressed(): boolean {
    return (this.marks & 512) !== 0;
  }

  set suppressed(on: boolean) {
    this.marks = on ? this.marks | 512 : this.marks & ~512;
  }

  /** The note's weight by its type. */
  get weight(): number {
    return weightOf(this.meta.type);
  }

  /** The note's whole text, as read. */
  get text(): string {
    const source = this.source;
    if (typeof source === "string") return source;
    const text = source.text ?? "";
    this.source = text;
    return text;
  }

  /** The kept file its text still waits for (not in yet, or lost), if it does. */
  get textPending(): KeptTextFile | null {
    const source = this.source;
    return typeof source === "string" ? null : keptTextFileOf(source);
  }

  /** The text's length (while it is not decoded, an estimate: for the work's plan only). */
  get textLength(): number {
    const source = this.source;
    return typeof source === "string" ? source.length : textLengthOf(source);
  }

  /** Whether the note holds the text this entry was made over (without decoding a text kept as bytes). */
  sameTextAs(note: TextHolder): boolean {
    const source = this.source;
    return typeof source === "string" ? source === note.text : sameText(source, note);
  }

  /** The body as the index reads it, derived from the note's text when asked for. */
  get bodyText(): string {
    return indexBodyText(this.text);
  }
}
