// The notebook search overlay: a combobox over the list of hits. The root closes the
// dialog when a hit is opened; the dialog itself only reports the choice.
import { useEffect, useLayoutEffect, useRef, useState, type ReactElement } from "react";
import { pageTurn, sliceClock } from "../../notebook/slices";
import type { AppSettings } from "../../settings/settings";
import { NotebookMissingNotice } from "../today/panelParts";
import { unreadableFolderPaths } from "../../notebook/journal";
import { UnreadableNotice } from "../../ui/UnreadableNotice";
import {
  loadSearchSources,
  minQueryLength,
  searchSteps,
  searchSurfaceLabels,
  type SearchHit,
  type SearchSource,
  type Snippet,
} from "./notebookSearch";
import { SearchFrame, type SearchOpening } from "./SearchOpening";
import "./search.css";

export interface SearchDialogProps {
  settings: AppSettings;
  notebookVersion: number;
  onClose: () => void;
  onOpenResult: (hit: SearchHit) => void;
  /** What was typed into the box drawn while this code was on its way, and where the focus was. */
  opening?: SearchOpening;
}

export const searchDebounceMs = 120;

const focusableSelector = [
  "button",
  "[href]",
  "input",
  "select",
  "textarea",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function HighlightedSnippet({ snippet }: { snippet: Snippet }) {
  const parts: ReactElement[] = [];
  let at = 0;
  snippet.ranges.forEach(([start, end], i) => {
    if (start > at) parts.push(<span key={`t${i}`}>{snippet.text.slice(at, start)}</span>);
    parts.push(
      <mark key={`m${i}`} className="search-mark">
        {snippet.text.slice(start, end)}
      </mark>,
    );
    at = end;
  });
  if (at < snippet.text.length) parts.push(<span key="rest">{snippet.text.slice(at)}</span>);
  return <>{parts}</>;
}

export function SearchDialog({ settings, notebookVersion, onClose, onOpenResult, opening }: SearchDialogProps) {
  const root = settings.orbelHome;
  const [input, setInput] = useState(() => opening?.text ?? "");
  const [searchText, setSearchText] = useState("");
  const [sources, setSources] = useState<SearchSource[] | null>(null);
  const [unreadable, setUnreadable] = useState<string[]>([]);
  const [active, setActive] = useState(0);
  const dialogRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  // Focus moves to the input while open (as it is drawn, so that no key goes astray) and
  // goes back where it was on closing; the caret follows what was typed before.
  useLayoutEffect(() => {
    const previous = opening?.returnFocus ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    const field = inputRef.current;
    field?.focus();
    field?.setSelectionRange(field.value.length, field.value.length);
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
    // Only the first drawing takes the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    let current = true;
    setSources(null);
    loadSearchSources(root, notebookVersion).then(
      (loaded) => {
        if (!current) return;
        setSources(loaded);
        // The notes of a folder that could not be read are missing from every answer.
        setUnreadable(unreadableFolderPaths(root));
      },
      () => current && setSources([]),
    );
    return () => {
      current = false;
    };
  }, [root, notebookVersion]);

  useEffect(() => {
    const timer = setTimeout(() => setSearchText(input), searchDebounceMs);
    return () => clearTimeout(timer);
  }, [input]);

  // The search runs in slices that leave the page its keys and frames: the hits found in the
  // first slice show at once, the whole answer when the last is done; a key typed meanwhile
  // abandons it.
  const [found, setFound] = useState<{ query: string; hits: SearchHit[]; done: boolean }>({ query: "", hits: [], done: true });
  const typing = useRef(input);
  typing.current = input;
  useEffect(() => {
    if (!sources) return;
    let current = true;
    const steps = searchSteps(sources, searchText);
    const slice = sliceClock();
    let shown = false;
    void (async () => {
      for (;;) {
        const step = steps.next();
        if (step.done) {
          setFound({ query: searchText, hits: step.value, done: true });
          return;
        }
        if (!slice.due()) continue;
        if (!shown && step.value.length > 0) {
          shown = true;
          setFound({ query: searchText, hits: [...step.value], done: false });
        }
        await pageTurn();
        if (!current || typing.current !== searchText) return;
        slice.restart();
      }
    })();
    return () => {
      current = false;
    };
  }, [sources, searchText]);
  // Until the new hits are in, the last ones stay.
  const hits = sources ? found.hits : [];

  useEffect(() => setActive(0), [searchText]);

  const typed = input.trim();
  // Until the debounce catches up the last hits stay; "nothing matches" waits for the search.
  const settled = searchText === input && found.query === searchText && found.done;
  const view: "missing" | "loading" | "hint" | "none" | "hits" | "pending" = !root
    ? "missing"
    : sources === null
      ? "loading"
      : typed.length < minQueryLength
        ? "hint"
        : hits.length > 0
          ? "hits"
          : settled
            ? "none"
            : "pending";
  const shown = view === "hits" ? hits : [];
  // The list is busy until the search of what is typed has taken its last step. Hits of a
  // search that has not ended are counted as partial; the last query's whole answer, kept
  // while the next search catches up, keeps its count.
  const busy = view === "loading" || ((view === "hits" || view === "pending") && !settled);
  const partial = !found.done;
  const activeIndex = shown.length > 0 ? Math.min(active, shown.length - 1) : -1;

  useEffect(() => {
    if (activeIndex < 0) return;
    const row = listRef.current?.querySelector<HTMLElement>(`#search-result-${activeIndex}`);
    row?.scrollIntoView?.({ block: "nearest" });
  }, [activeIndex, shown]);

  // Keys work for the whole overlay, wherever the focus is.
  const keyState = useRef({ shown, activeIndex, onClose, onOpenResult });
  keyState.current = { shown, activeIndex, onClose, onOpenResult };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const state = keyState.current;
      switch (event.key) {
        case "Escape":
          event.preventDefault();
          event.stopPropagation();
          state.onClose();
          return;
        case "Tab": {
          const dialog = dialogRef.current;
          if (!dialog) return;
          const focusable = [...dialog.querySelectorAll<HTMLElement>(focusableSelector)].filter(
            (el) => !el.hasAttribute("disabled"),
          );
          if (focusable.length === 0) return;
          const first = focusable[0];
          const last = focusable[focusable.length - 1];
          const focused = document.activeElement;
          const inside = focused instanceof Node && dialog.contains(focused);
          if (event.shiftKey ? !inside || focused === first : !inside || focused === last) {
            event.preventDefault();
            (event.shiftKey ? last : first).focus();
          }
          return;
        }
        case "ArrowDown":
        case "ArrowUp": {
          event.preventDefault();
          event.stopPropagation();
          const n = state.shown.length;
          if (n === 0) return;
          const step = event.key === "ArrowDown" ? 1 : -1;
          setActive((state.activeIndex + step + n) % n);
          return;
        }
        case "Enter": {
          const hit = state.activeIndex >= 0 ? state.shown[state.activeIndex] : undefined;
          if (!hit) return;
          event.preventDefault();
          event.stopPropagation();
          state.onOpenResult(hit);
          return;
        }
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <SearchFrame
      onClose={onClose}
      dialogRef={dialogRef}
      inputRef={inputRef}
      input={{
        "aria-autocomplete": "list",
        "aria-controls": "search-results",
        "aria-expanded": shown.length > 0,
        "aria-activedescendant": activeIndex >= 0 ? `search-result-${activeIndex}` : undefined,
        value: input,
        onChange: (event) => setInput(event.target.value),
      }}
    >
      {sources && <UnreadableNotice folders={unreadable} />}
      <div ref={listRef} id="search-results" className="search-results" role="listbox" aria-label="Search results" aria-busy={busy}>
        {view === "missing" && <NotebookMissingNotice />}
        {view === "loading" && <p className="search-state">Reading your notebook…</p>}
        {view === "hint" && (
          <p className="search-state">Type to search everything in your notebook — notes, tasks, and what Orbel knows.</p>
        )}
        {view === "none" && <p className="search-state">Nothing in your notebook matches “{typed}”.</p>}
        {shown.map((hit, i) => (
          <div
            key={hit.doc.path}
            id={`search-result-${i}`}
            role="option"
            aria-selected={i === activeIndex}
            className={i === activeIndex ? "search-row is-active" : "search-row"}
            onMouseMove={() => i !== activeIndex && setActive(i)}
            onClick={() => onOpenResult(hit)}
          >
            <div className="search-row-head">
              <span className="search-row-title">{hit.doc.title}</span>
              {hit.doc.updated && <span className="search-row-date">{hit.doc.updated}</span>}
              <span className="search-row-badge">{searchSurfaceLabels[hit.doc.surface]}</span>
            </div>
            {hit.doc.folder && <div className="search-row-folder">{hit.doc.folder}</div>}
            {hit.snippets.map((snippet, j) => (
              <p key={j} className="search-row-snippet">
                <HighlightedSnippet snippet={snippet} />
              </p>
            ))}
          </div>
        ))}
      </div>
      {shown.length > 0 && (
        <div className="search-footer">
          <span>{partial ? `${shown.length} so far` : `${shown.length} ${shown.length === 1 ? "result" : "results"}`}</span>
          <span>↑↓ to move · ↵ to open</span>
        </div>
      )}
    </SearchFrame>
  );
}
