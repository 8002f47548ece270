// The control forms every tab of the Settings dialog is built from.
import type { InputHTMLAttributes, ReactNode } from "react";

export function SectionLabel({ children, qualifier }: { children: ReactNode; qualifier?: string }) {
  return (
    <div className="sd-section-label">
      {children}
      {qualifier && <span className="sd-qualifier">{qualifier}</span>}
    </div>
  );
}

export function SwitchRow({ title, sub, on, onFlip }: { title: string; sub: string; on: boolean; onFlip: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} className="sd-switch-row" onClick={onFlip}>
      <span className="sd-switch-text">
        <span className="sd-switch-title">{title}</span>
        <span className="sd-switch-sub">{sub}</span>
      </span>
      <span className={on ? "sd-switch is-on" : "sd-switch"} aria-hidden="true">
        <span className="sd-switch-knob" />
      </span>
    </button>
  );
}

export function ChoiceCard({
  title,
  sub,
  selected,
  onChoose,
  role,
  disabled,
  children,
}: {
  title: string;
  sub?: string;
  selected: boolean;
  onChoose: () => void;
  role?: "radio";
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <button
      type="button"
      role={role}
      disabled={disabled}
      aria-checked={role === "radio" ? selected : undefined}
      aria-pressed={role === undefined ? selected : undefined}
      className={selected ? "sd-choice is-selected" : "sd-choice"}
      onClick={onChoose}
    >
      {children ?? <span className="sd-choice-marker" aria-hidden="true" />}
      <span className="sd-choice-text">
        <span className="sd-choice-title">{title}</span>
        {sub && <span className="sd-choice-sub">{sub}</span>}
      </span>
      {role === "radio" && selected && <span className="sd-choice-dot" aria-hidden="true" />}
    </button>
  );
}

export function TextField(props: InputHTMLAttributes<HTMLInputElement> & { mono?: boolean }) {
  const { mono, className, ...rest } = props;
  return <input {...rest} className={[mono ? "sd-field is-mono" : "sd-field", className].filter(Boolean).join(" ")} />;
}

export function Note({ children, tone }: { children: ReactNode; tone?: "warning" | "failure" }) {
  const toneClass = tone === "warning" ? " is-warning" : tone === "failure" ? " is-failure" : "";
  return <p className={`sd-note${toneClass}`}>{children}</p>;
}
