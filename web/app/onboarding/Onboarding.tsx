// The first-run flow: the companion pick, the quick setup, five short questions and the
// support styles. Everything entered is held here until the last step, which stores it all
// at once and hands the new settings and the picked companion to the root.
import { useRef, useState } from "react";
import { updateSettings, type AiMode, type AppSettings } from "../../settings/settings";
import { copyFor } from "./copy";
import { finishOnboarding, type OnboardingAnswers, type OnboardingStep, type OnboardingStepEntry } from "./finish";
import { pickNotebookFolder, supportStyles, maxSupportStyles } from "./services";
import {
  CompanionPickStep,
  OnboardingDone,
  OnboardingQuestion,
  QuickSetupStep,
  TuningStep,
  WorkStyleStep,
} from "./steps";
import "./onboarding.css";

export interface OnboardingProps {
  settings: AppSettings;
  onComplete: (settings: AppSettings, companion: string) => void;
}

export function Onboarding({ settings, onComplete }: OnboardingProps) {
  const [step, setStep] = useState<OnboardingStep>("pick");
  const [companion, setCompanion] = useState("journal");
  const [stepLog, setStepLog] = useState<OnboardingStepEntry[]>(() => [{ step: "pick", at: new Date().toISOString() }]);
  const [telemetryOk, setTelemetryOk] = useState(false);
  const [apiKey, setApiKey] = useState(settings.apiKey);
  const [openaiApiKey, setOpenaiApiKey] = useState(settings.openaiApiKey ?? "");
  const [mode, setMode] = useState<AiMode>(settings.mode);
  const [localEndpoint, setLocalEndpoint] = useState(settings.localEndpoint);
  const [model, setModel] = useState(settings.model);
  const [externalNotebookPath, setExternalNotebookPath] = useState(settings.externalNotebookPath ?? "");
  const [answer1, setAnswer1] = useState("");
  const [workStyle, setWorkStyle] = useState("");
  const [answer3, setAnswer3] = useState("");
  const [answer4, setAnswer4] = useState("");
  const [answer5, setAnswer5] = useState("");
  const [selectedStyles, setSelectedStyles] = useState<string[]>([]);
  const [styleBodies, setStyleBodies] = useState<Record<string, string>>({});
  const finishing = useRef(false);

  const copy = copyFor(companion);

  const go = (next: OnboardingStep) => {
    setStepLog((log) => [...log, { step: next, at: new Date().toISOString() }]);
    setStep(next);
  };

  const toggleStyle = (id: string) => {
    if (selectedStyles.includes(id)) {
      setSelectedStyles(selectedStyles.filter((s) => s !== id));
      return;
    }
    if (selectedStyles.length >= maxSupportStyles) return;
    if (!(id in styleBodies)) {
      const template = supportStyles.find((s) => s.id === id)?.template ?? "";
      setStyleBodies({ ...styleBodies, [id]: template });
    }
    setSelectedStyles([...selectedStyles, id]);
  };

  const browseExternal = () => {
    void pickNotebookFolder()
      .then((folder) => {
        if (folder !== null) setExternalNotebookPath(folder);
      })
      .catch(() => undefined);
  };

  const finish = async () => {
    if (finishing.current) return;
    finishing.current = true;
    const answers: OnboardingAnswers = {
      companion,
      stepLog,
      telemetryOk,
      apiKey,
      openaiApiKey,
      mode,
      localEndpoint,
      model,
      externalNotebookPath,
      answer1,
      workStyle,
      answer3,
      answer4,
      answer5,
      selectedStyles,
      styleBodies,
    };
    const next = await finishOnboarding(settings, answers, updateSettings);
    onComplete(next, companion);
  };

  let screen;
  switch (step) {
    case "pick":
      screen = (
        <CompanionPickStep
          onPick={(id) => {
            setCompanion(id);
            go("setup");
          }}
        />
      );
      break;
    case "setup":
      screen = (
        <QuickSetupStep
          mode={mode}
          apiKey={apiKey}
          openaiApiKey={openaiApiKey}
          localEndpoint={localEndpoint}
          model={model}
          orbelHome={settings.orbelHome}
          externalNotebookPath={externalNotebookPath}
          onMode={setMode}
          onApiKey={setApiKey}
          onOpenaiApiKey={setOpenaiApiKey}
          onLocalEndpoint={setLocalEndpoint}
          onModel={setModel}
          onBrowseExternal={browseExternal}
          onBack={() => go("pick")}
          onNext={() => go("q1")}
        />
      );
      break;
    case "q1":
      screen = (
        <OnboardingQuestion
          key="q1"
          companion={companion}
          preamble={copy.intro}
          question={copy.q1}
          placeholder={copy.q1Hint}
          value={answer1}
          onChange={setAnswer1}
          onBack={() => go("setup")}
          onNext={() => go("q2")}
          skipLabel="Skip"
        />
      );
      break;
    case "q2":
      screen = (
        <WorkStyleStep
          companion={companion}
          question={copy.q2}
          value={workStyle}
          onSelect={setWorkStyle}
          onBack={() => go("q1")}
          onNext={() => go("q3")}
        />
      );
      break;
    case "q3":
      screen = (
        <OnboardingQuestion
          key="q3"
          companion={companion}
          question={copy.q3}
          placeholder="Totally optional — skip if you prefer"
          value={answer3}
          onChange={setAnswer3}
          onBack={() => go("q2")}
          onNext={() => go("q4")}
          skipLabel="Skip"
          optional
        />
      );
      break;
    case "q4":
      screen = (
        <OnboardingQuestion
          key="q4"
          companion={companion}
          question={copy.q4}
          placeholder={copy.q4Hint}
          value={answer4}
          onChange={setAnswer4}
          onBack={() => go("q3")}
          onNext={() => go("q5")}
          skipLabel="Skip"
          optional
        />
      );
      break;
    case "q5":
      screen = (
        <OnboardingQuestion
          key="q5"
          companion={companion}
          question={copy.q5}
          placeholder={copy.q5Hint}
          value={answer5}
          onChange={setAnswer5}
          onBack={() => go("q4")}
          onNext={() => go("tuning")}
          skipLabel="Skip"
          optional
        />
      );
      break;
    case "tuning":
      screen = (
        <TuningStep
          companion={companion}
          selected={selectedStyles}
          bodies={styleBodies}
          onToggle={toggleStyle}
          onBodyChange={(id, body) => setStyleBodies({ ...styleBodies, [id]: body })}
          onBack={() => go("q5")}
          onNext={() => go("done")}
          onSkip={() => {
            setSelectedStyles([]);
            go("done");
          }}
        />
      );
      break;
    case "done":
      screen = (
        <OnboardingDone
          companion={companion}
          closing={copy.done}
          telemetryOk={telemetryOk}
          onTelemetryChange={setTelemetryOk}
          onEnter={() => void finish()}
        />
      );
      break;
  }

  return (
    <div data-slot="onboarding" data-step={step} className="onboarding">
      <div className="onboarding-inner">{screen}</div>
    </div>
  );
}
