// The store of the application's one settings record: the in-memory copy, the two stored
// copies ("settings.json" and the local-storage copy), the credential-store secrets and
// the small helpers derived from the record.
import { defaultSettings, secretFields, type AiMode, type AppSettings, type SecretField } from "./record";
import { anthropicKeyFor, hasHostedAccount } from "./settingsFields";
import { normalizeCustomCompanions } from "./customCompanions";
import { settingsIo } from "./settingsIo";

export { defaultSettings, secretFields, type AiMode, type AppSettings, type SecretField };

export const localStorageKey = "orbel:settings";
export const settingsFileName = "settings.json";
const legacyKeys = ["notebookPath", "externalVaultPath"] as const;
const writeDelayMs = 500;

type StoredObject = Record<string, unknown>;

let currentSettings: AppSettings | null = null;
let pendingSettingsWrite: ReturnType<typeof setTimeout> | null = null;
let flushInstalled = false;
/** Whether "settings.json" may be read and written at all (false outside the desktop shell). */
let fileStoreAvailable = false;
/**
 * Secret fields whose value a stored copy held before the credential store took it over
 * and whose store write has not been confirmed yet: the stored copies keep those values,
 * so a failed migration never loses a secret.
 */
const retainedSecrets = new Set<SecretField>();
/** Per secret field, the tail of its queue of credential-store requests. */
const secretQueues = new Map<SecretField, Promise<void>>();
/** The file write that is running, and the one queued behind it. */
let runningWrite: Promise<void> | null = null;
let queuedWrite: Promise<void> | null = null;

function consoleError(...args: unknown[]) {
  console.error(...args);
}

function isObject(value: unknown): value is StoredObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parseStored(text: string | null | undefined): StoredObject | null {
  if (text == null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

/** Lays a stored object, with old field names carried over, on the defaults. */
export function migrateSettings(stored: StoredObject): AppSettings {
  const copy: StoredObject = { ...stored };
  if (copy.externalNotebookPath === undefined && copy.externalVaultPath !== undefined) {
    copy.externalNotebookPath = copy.externalVaultPath;
  }
  if (
    copy.externalNotebookPath === undefined &&
    typeof copy.notebookPath === "string" &&
    copy.notebookPath !== ""
  ) {
    copy.externalNotebookPath = copy.notebookPath;
  }
  if (isObject(copy.companionConfigs) && "mech" in copy.companionConfigs) {
    const configs: StoredObject = { ...copy.companionConfigs };
    if (configs.pexo === undefined) configs.pexo = configs.mech;
    delete configs.mech;
    copy.companionConfigs = configs;
  }
  if (copy.customCompanions !== undefined) copy.customCompanions = normalizeCustomCompanions(copy.customCompanions);
  delete copy._savedAt;
  return { ...defaultSettings, ...copy } as AppSettings;
}

function safeLocalStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function readLocalText(): string | null {
  try {
    return safeLocalStorage()?.getItem(localStorageKey) ?? null;
  } catch {
    return null;
  }
}

/** The local-storage copy migrated over the defaults, or null when missing or unreadable. */
export function readCachedSettings(): AppSettings | null {
  const stored = parseStored(readLocalText());
  return stored ? migrateSettings(stored) : null;
}

/** The record as it is stored: no secret fields (but those still awaiting migration), then `_savedAt`. */
function storedForm(record: AppSettings, savedAt: number): StoredObject {
  const out: StoredObject = { ...record };
  for (const field of secretFields) {
    if (!retainedSecrets.has(field)) delete out[field];
  }
  delete out._savedAt;
  out._savedAt = savedAt;
  return out;
}

function writeLocalCopy(record: AppSettings, savedAt: number) {
  try {
    safeLocalStorage()?.setItem(localStorageKey, JSON.stringify(storedForm(record, savedAt)));
  } catch {
    // A full or disabled store is ignored; the file copy still carries the record.
  }
}

async function settingsFilePath(): Promise<string> {
  return settingsIo.join(await settingsIo.appDataDir(), settingsFileName);
}

/** Writes the record to "settings.json" through its temporary file and a rename. */
async function writeSettingsFile(record: AppSettings): Promise<void> {
  const dir = await settingsIo.appDataDir();
  try {
    await settingsIo.mkdir(dir);
  } catch {
    // The folder usually exists already; the write below reports real trouble.
  }
  const file = await settingsIo.join(dir, settingsFileName);
  const tmp = await settingsIo.join(dir, `${settingsFileName}.tmp`);
  await settingsIo.writePrivateText(tmp, JSON.stringify(storedForm(record, Date.now()), null, 2));
  await settingsIo.rename(tmp, file);
}

/**
 * Writes the record current at the moment the write starts. Writes never overlap: a
 * request made while one runs is served by one more write after it, so the newest
 * record is the one that reaches the file and the temporary file has one writer.
 */
function requestFileWrite(): Promise<void> {
  if (!runningWrite) {
    const record = currentSettings;
    runningWrite = (record ? writeSettingsFile(record) : Promise.resolve()).finally(() => {
      runningWrite = null;
    });
    return runningWrite;
  }
  if (!queuedWrite) {
    const startNext = () => {
      queuedWrite = null;
      return requestFileWrite();
    };
    queuedWrite = runningWrite.then(startNext, startNext);
  }
  return queuedWrite;
}

function scheduleSettingsWrite() {
  if (pendingSettingsWrite) clearTimeout(pendingSettingsWrite);
  pendingSettingsWrite = setTimeout(() => {
    pendingSettingsWrite = null;
    if (!currentSettings || !fileStoreAvailable) return;
    requestFileWrite().catch((err) => consoleError("settings file write failed:", err));
  }, writeDelayMs);
}

/** Performs a pending file write at once (and waits for one that is running). */
export async function flushSettingsWrite(): Promise<void> {
  if (pendingSettingsWrite) {
    clearTimeout(pendingSettingsWrite);
    pendingSettingsWrite = null;
    if (currentSettings && fileStoreAvailable) {
      try {
        await requestFileWrite();
      } catch (err) {
        consoleError("settings flush failed:", err);
      }
    }
    return;
  }
  if (runningWrite || queuedWrite) {
    await (queuedWrite ?? runningWrite)?.catch(() => undefined);
  }
}

function installSettingsFlush() {
  if (flushInstalled || typeof window === "undefined") return;
  flushInstalled = true;
  window.addEventListener("beforeunload", () => {
    void flushSettingsWrite();
  });
  try {
    // The shell waits (briefly) for this before it exits: the file and the secrets land.
    const registered = settingsIo.onCloseRequested(async () => {
      await Promise.all([flushSettingsWrite(), secretWritesSettled()]);
    });
    Promise.resolve(registered).catch(() => undefined);
  } catch {
    // Outside the desktop shell there is no window service.
  }
}

function enqueueSecret(field: SecretField, task: () => Promise<void>): Promise<void> {
  const previous = secretQueues.get(field) ?? Promise.resolve();
  const next = previous.then(task, task);
  secretQueues.set(field, next);
  return next;
}

function storeSecret(field: SecretField, value: string): Promise<void> {
  return enqueueSecret(field, async () => {
    try {
      if (value === "") await settingsIo.deleteSecret(field);
      else await settingsIo.writeSecret(field, value);
      retainedSecrets.delete(field);
    } catch (err) {
      consoleError(`credential store update of ${field} failed:`, err);
    }
  });
}

/** Resolves when every credential-store request issued so far has been answered. */
export async function secretWritesSettled(): Promise<void> {
  await Promise.all([...secretQueues.values()]);
}

/** Every secret field's credential-store entry, each read on its own (one failure spoils no other). */
function readSecrets() {
  return Promise.all(
    secretFields.map((field) =>
      settingsIo.readSecret(field).then(
        (entry) => ({ ok: true as const, entry }),
        (err: unknown) => ({ ok: false as const, err }),
      ),
    ),
  );
}

/** Reads the stored copies, picks the newer, joins the secrets and seeds the copies. */
export async function loadSettings(): Promise<void> {
  // The credential store answers slowest; its reads do not depend on the copies, so they
  // are asked for first and run while the file is found and read.
  const secretReads = settingsIo.hasCredentialStore() ? readSecrets() : null;
  let filePath: string | null = null;
  try {
    filePath = await settingsFilePath();
  } catch {
    filePath = null;
  }
  fileStoreAvailable = filePath !== null;

  let fileCopy: StoredObject | null = null;
  // False when a file exists that could be neither read nor moved aside: it is not
  // written over at this start, so it is never lost without a copy.
  let mayReplaceFile = true;
  if (filePath) {
    let exists = false;
    try {
      exists = await settingsIo.exists(filePath);
    } catch {
      mayReplaceFile = false;
    }
    if (exists) {
      let text: string | null = null;
      try {
        text = await settingsIo.readText(filePath);
      } catch {
        try {
          await settingsIo.rename(filePath, `${filePath}.bak`);
        } catch {
          mayReplaceFile = false;
        }
      }
      if (text !== null) {
        fileCopy = parseStored(text);
        if (!fileCopy) {
          try {
            await settingsIo.writePrivateText(`${filePath}.bak`, text);
          } catch {
            // The backup is best effort.
          }
          consoleError("settings.json was unreadable — preserved as settings.json.bak");
        }
      }
    }
  }

  const localCopy = parseStored(readLocalText());
  const stamp = (copy: StoredObject | null) =>
    copy && typeof copy._savedAt === "number" && Number.isFinite(copy._savedAt) ? copy._savedAt : 0;
  const fileStamp = stamp(fileCopy);
  const localStamp = stamp(localCopy);
  const localWins = localCopy !== null && (fileCopy === null || localStamp > fileStamp);
  const winner = localWins ? localCopy : fileCopy;
  const record = migrateSettings(winner ?? {});

  const heldSecret = (copy: StoredObject | null) =>
    copy !== null && secretFields.some((f) => typeof copy[f] === "string" && copy[f] !== "");

  retainedSecrets.clear();
  const legacyWrites: Promise<void>[] = [];
  if (secretReads) {
    const entries = await secretReads;
    secretFields.forEach((field, i) => {
      const read = entries[i];
      if (!read.ok) {
        consoleError(`credential store read of ${field} failed:`, read.err);
        if (typeof record[field] === "string" && record[field] !== "") retainedSecrets.add(field);
        return;
      }
      const entry = read.entry;
      if (entry !== null) {
        record[field] = entry;
      } else if (typeof record[field] === "string" && record[field] !== "") {
        // A copy from before the secrets moved to the credential store.
        retainedSecrets.add(field);
        legacyWrites.push(storeSecret(field, record[field] as string));
      }
    });
  } else {
    // No credential store: secrets live in memory for this page only; a copy that
    // still holds one keeps it.
    for (const field of secretFields) {
      if (typeof record[field] === "string" && record[field] !== "") retainedSecrets.add(field);
    }
  }
  await Promise.all(legacyWrites);
  currentSettings = record;

  if (
    fileStoreAvailable &&
    mayReplaceFile &&
    (fileCopy === null || localWins || heldSecret(fileCopy) || heldSecret(localCopy))
  ) {
    try {
      await requestFileWrite();
    } catch (err) {
      consoleError("settings file seed failed:", err);
    }
  }
  writeLocalCopy(record, Math.max(fileStamp, localStamp));
  installSettingsFlush();
}

/** A shallow copy of the current record (before the load: the local copy or the defaults). */
export function getSettings(): AppSettings {
  if (currentSettings) return { ...currentSettings };
  return readCachedSettings() ?? { ...defaultSettings };
}

/** Merges a patch into the record, stores it in memory and local storage, and schedules the file. */
export function updateSettings(patch: Partial<AppSettings>): void {
  const next = { ...getSettings(), ...patch } as AppSettings & Record<string, unknown>;
  for (const key of legacyKeys) delete next[key];
  currentSettings = next;
  for (const field of secretFields) {
    if (!(field in patch)) continue;
    // A new value supersedes one kept from an old copy; new values never reach the copies.
    retainedSecrets.delete(field);
    if (settingsIo.hasCredentialStore()) void storeSecret(field, String(next[field] ?? ""));
  }
  writeLocalCopy(next, Date.now());
  scheduleSettingsWrite();
}

export function notebookRoots(settings: AppSettings): string[] {
  return [settings.orbelHome, settings.externalNotebookPath].filter((root) => !!root);
}

export { anthropicKeyFor, hasHostedAccount };

export function isAiConnected(settings: AppSettings): boolean {
  switch (settings.mode) {
    case "orbelin":
      return hasHostedAccount(settings);
    case "claude":
      return anthropicKeyFor(settings).length >= 4;
    case "openai":
      return (settings.openaiApiKey ?? "").length >= 4;
    default:
      return (settings.localEndpoint ?? "") !== "";
  }
}

export const modeLabels: Record<AiMode, string> = {
  orbelin: "Orbelin Cloud",
  claude: "Claude API",
  openai: "ChatGPT",
  local: "Local",
};

export function defaultModelFor(mode: AiMode | string): string {
  switch (mode) {
    case "orbelin":
      return "claude-haiku-4-5";
    case "claude":
      return "claude-haiku-4-5-20251001";
    case "openai":
      return "gpt-4o-mini";
    default:
      return "";
  }
}

/**
 * Whether a model belongs to a source. For the local source that is known only from the
 * server's listing (`offered`); without one any model is taken.
 */
export function modelFitsMode(model: string, mode: AiMode | string, offered?: readonly string[]): boolean {
  switch (mode) {
    case "orbelin":
      return model === "claude-haiku-4-5";
    case "claude":
      return model.startsWith("claude-");
    case "openai":
      return model.startsWith("gpt") || /^o[1-9]/.test(model);
    default:
      return offered === undefined || offered.includes(model);
  }
}

/** Forgets all module state; for tests only. */
export function resetSettingsForTests() {
  if (pendingSettingsWrite) clearTimeout(pendingSettingsWrite);
  currentSettings = null;
  pendingSettingsWrite = null;
  flushInstalled = false;
  fileStoreAvailable = false;
  retainedSecrets.clear();
  secretQueues.clear();
  runningWrite = null;
  queuedWrite = null;
}
