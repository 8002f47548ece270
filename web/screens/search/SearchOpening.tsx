// What the search overlay draws at once while its code is on its way: the dialog's frame and
// its input, focused, so that the keys typed right after the shortcut land in the box. The
// dialog, once in, starts from what was typed here and gives the focus back where it was
// before the overlay opened. Escape and a click beside the box close it meanwhile.
import { useLayoutEffect, useRef, useState, type InputHTMLAttributes, type ReactNode, type Ref } from "react";
import { useCloseOnEscape } from "../../ui/useCloseOnEscape";
import "./search.css";

/** What the early box hands over to the dialog: one per opening of the overlay. */
export interface SearchOpening {
  text: string;
  /** The element focused before the overlay opened. */
  returnFocus: HTMLElement | null;
}

export function newSearchOpening(): SearchOpening {
  return { text: "", returnFocus: null };
}

export function SearchIcon() {
  return (
    <svg className="search-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="7" cy="7" r="5" fill="none" stroke="currentColor" strokeWidth="1.5" />
      <path d="M11 11l3.5 3.5" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

export function SearchDialogOpening({ opening, onClose }: { opening: SearchOpening; onClose: () => void }) {
  const [text, setText] = useState(opening.text);
  const inputRef = useRef<HTMLInputElement>(null);
  useCloseOnEscape(onClose);
  // Done as the box is drawn, before any key can arrive. Leaving gives the focus back; when
  // the dialog takes over, it moves the focus on to its own input in the same step.
  useLayoutEffect(() => {
    const focused = document.activeElement;
    if (opening.returnFocus === null && focused instanceof HTMLElement && focused !== document.body) opening.returnFocus = focused;
    inputRef.current?.focus();
    return () => {
      if (opening.returnFocus?.isConnected) opening.returnFocus.focus();
    };
  }, [opening]);

  return (
    <SearchFrame
      onClose={onClose}
      inputRef={inputRef}
      input={{
        "aria-expanded": false,
        value: text,
        onChange: (event) => {
          opening.text = event.target.value;
          setText(event.target.value);
        },
      }}
    />
  );
}

/**
 * The overlay's frame and its search box, as both the early box and the dialog draw them:
 * `input` adds the box's own state, `children` what comes below the box.
 */
export function SearchFrame({
  onClose,
  dialogRef,
  inputRef,
  input,
  children,
}: {
  onClose: () => void;
  dialogRef?: Ref<HTMLDivElement>;
  inputRef: Ref<HTMLInputElement>;
  input: InputHTMLAttributes<HTMLInputElement>;
  children?: ReactNode;
}) {
  return (
    <div data-slot="search" className="search-backdrop" onClick={onClose}>
      <div
        ref={dialogRef}
        className="search-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Search your notebook"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="search-top">
          <SearchIcon />
          <input
            ref={inputRef}
            className="search-input"
            type="text"
            role="combobox"
            aria-label="Search your notebook"
            placeholder="Search your notebook"
            spellCheck={false}
            autoComplete="off"
            {...input}
          />
          <kbd className="search-esc">esc</kbd>
        </div>
        {children}
      </div>
    </div>
  );
}
