// Local model servers (Ollama, oMLX) on the loopback address: which models they offer,
// the switch to the other default server when the configured one offers nothing, and
// whether a model takes tool calls. Every request gives up after two seconds and every
// failure is swallowed.
import { useEffect, useRef, useState } from "react";

export interface LocalServerDefault {
  label: string;
  /** Scheme, host and port, no trailing slash. */
  baseUrl: string;
}

export const localServerDefaults: readonly LocalServerDefault[] = [
  { label: "Ollama", baseUrl: "http://127.0.0.1:11434" },
  { label: "oMLX", baseUrl: "http://127.0.0.1:11435" },
];

/**
 * A typed server address as it is used: white space around it and trailing "/" removed,
 * so that paths join with one slash and a default server is known in any spelling.
 */
export function normalizeEndpoint(endpoint: string): string {
  return endpoint.trim().replace(/\/+$/, "");
}

/** Whether the address is one of the known servers' (after normalising). */
export function isDefaultServer(endpoint: string, defaults: readonly LocalServerDefault[] = localServerDefaults): boolean {
  const normal = normalizeEndpoint(endpoint);
  return defaults.some((server) => server.baseUrl === normal);
}

/** Local models taken as able to call tools when the server cannot say. */
export const localToolModelFallbacks: readonly string[] = ["qwen3:8b", "qwen3:14b", "gpt-oss:20b", "llama3-groq-tool-use:8b"];

const requestTimeoutMs = 2000;

/** "<endpoint>|<model>" -> the server's answer; lives as long as the page. */
const toolSupportCache = new Map<string, boolean>();

function asRecord(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

/** Whether the model takes tool calls, by the server's "/api/show" capabilities. */
export async function localModelSupportsTools(typed: string, model: string): Promise<boolean> {
  const endpoint = normalizeEndpoint(typed);
  if (endpoint === "" || model === "") return false;
  const key = `${endpoint}|${model}`;
  const cached = toolSupportCache.get(key);
  if (cached !== undefined) return cached;
  try {
    const response = await fetch(`${endpoint}/api/show`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model }),
      signal: AbortSignal.timeout(requestTimeoutMs),
    });
    if (response.ok) {
      const capabilities = asRecord(await response.json()).capabilities;
      if (Array.isArray(capabilities)) {
        const supports = capabilities.includes("tools");
        toolSupportCache.set(key, supports);
        return supports;
      }
    }
  } catch {
    // Down, refused, too slow or unreadable: fall back to the known tool-capable models.
  }
  return localToolModelFallbacks.includes(model);
}

async function getJson(url: string): Promise<Record<string, unknown>> {
  const response = await fetch(url, { signal: AbortSignal.timeout(requestTimeoutMs) });
  return asRecord(await response.json());
}

function namesOf(entries: unknown, field: string): string[] {
  if (!Array.isArray(entries)) return [];
  const names: string[] = [];
  for (const entry of entries) {
    const name = asRecord(entry)[field];
    if (typeof name === "string" && name !== "") names.push(name);
  }
  return names;
}

/** The server's models: the Ollama listing when it has any, else the OpenAI-style one. */
export async function listLocalModels(typed: string): Promise<string[]> {
  const endpoint = normalizeEndpoint(typed);
  try {
    const names = namesOf((await getJson(`${endpoint}/api/tags`)).models, "name");
    if (names.length > 0) return names;
  } catch {
    // Not an Ollama listing; try the other one.
  }
  try {
    return namesOf((await getJson(`${endpoint}/v1/models`)).data, "id");
  } catch {
    return [];
  }
}

export interface LocalModelsState {
  models: string[];
  checking: boolean;
  /** True once a listing for the current endpoint has finished (found models or not). */
  checked: boolean;
}

/** How long the endpoint must stay unchanged before it is asked (typing restarts the wait). */
export const discoveryDelayMs = 400;

/** The first known server that lists models, with its models; null when none does. */
export async function findLocalServer(
  defaults: readonly LocalServerDefault[] = localServerDefaults,
): Promise<{ baseUrl: string; models: string[] } | null> {
  for (const server of defaults) {
    const models = await listLocalModels(server.baseUrl);
    if (models.length > 0) return { baseUrl: server.baseUrl, models };
  }
  return null;
}

/**
 * The models of the screen's endpoint, asked once the endpoint has stayed unchanged for
 * `discoveryDelayMs`. Only an empty field or a known server's address is ever replaced:
 * an empty field takes the first known server that lists models, and a known server
 * that lists nothing gives way (through `replaceEndpoint`) to the other one when that one
 * has models. An address the user typed is asked as it is and never replaced.
 * `defaults` is the list of known servers (tests pass fakes).
 */
export function useLocalModels(
  enabled: boolean,
  endpoint: string,
  replaceEndpoint: (endpoint: string) => void,
  defaults: readonly LocalServerDefault[] = localServerDefaults,
): LocalModelsState {
  const [state, setState] = useState<LocalModelsState>({ models: [], checking: false, checked: false });
  const replaceRef = useRef(replaceEndpoint);
  replaceRef.current = replaceEndpoint;
  const defaultsRef = useRef(defaults);
  defaultsRef.current = defaults;

  useEffect(() => {
    if (!enabled) {
      setState({ models: [], checking: false, checked: false });
      return;
    }
    let abandoned = false;
    setState((previous) => ({ models: previous.models, checking: true, checked: false }));
    const run = async () => {
      const known = defaultsRef.current;
      if (endpoint === "") {
        const found = await findLocalServer(known);
        if (abandoned) return;
        if (found) {
          replaceRef.current(found.baseUrl);
          setState({ models: found.models, checking: false, checked: true });
        } else {
          setState({ models: [], checking: false, checked: true });
        }
        return;
      }
      const models = await listLocalModels(endpoint);
      if (abandoned) return;
      if (models.length > 0 || !isDefaultServer(endpoint, known)) {
        setState({ models, checking: false, checked: true });
        return;
      }
      const other = known.find((server) => server.baseUrl !== normalizeEndpoint(endpoint));
      if (other) {
        const otherModels = await listLocalModels(other.baseUrl);
        if (abandoned) return;
        if (otherModels.length > 0) {
          replaceRef.current(other.baseUrl);
          setState({ models: otherModels, checking: false, checked: true });
          return;
        }
      }
      setState({ models: [], checking: false, checked: true });
    };
    const timer = setTimeout(() => void run(), discoveryDelayMs);
    return () => {
      abandoned = true;
      clearTimeout(timer);
    };
  }, [enabled, endpoint]);

  return state;
}

/**
 * Keeps the chosen local model among the models the server lists: once a listing is known
 * and the model is not in it, the first listed model is chosen.
 */
export function useListedModel(enabled: boolean, models: readonly string[], model: string, chooseModel: (model: string) => void): void {
  const chooseRef = useRef(chooseModel);
  chooseRef.current = chooseModel;
  const first = models[0];
  const listed = models.includes(model);
  useEffect(() => {
    if (enabled && first !== undefined && !listed) chooseRef.current(first);
  }, [enabled, first, listed]);
}

/** Whether the chosen local model takes tools; undefined while asking or when off. */
export function useLocalToolSupport(enabled: boolean, endpoint: string, model: string): boolean | undefined {
  const [supports, setSupports] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    setSupports(undefined);
    if (!enabled || endpoint === "" || model === "") return;
    let abandoned = false;
    void localModelSupportsTools(endpoint, model).then((value) => {
      if (!abandoned) setSupports(value);
    });
    return () => {
      abandoned = true;
    };
  }, [enabled, endpoint, model]);
  return supports;
}
