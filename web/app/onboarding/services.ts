// The services the first-run flow calls, gathered in one module so that tests replace
// them in one place.
import { invoke } from "../hostAdapter";
import { capabilitiesHook, defaultCapabilities, type Capabilities } from "../../account/capabilities";

export { writeNote, pickNotebookFolder } from "../../notebook/files";
export { toDateKey } from "../../notebook/dates";
export { supportStyles, maxSupportStyles, saveSupportTunings, type SupportTuning } from "../../notebook/support";
export { trackEvent } from "../accountAdapter";
export { defaultCapabilities as fallbackCapabilities, type Capabilities };
export {
  findLocalServer,
  localServerDefaults,
  useListedModel,
  useLocalModels,
  useLocalToolSupport,
} from "../../companion/localModels";
export { hostedServiceConfigured } from "../../companion/endpoints";

const capabilities = capabilitiesHook(
  () => invoke<Capabilities>("get_capabilities"),
  (record) => (record && typeof record === "object" ? (record as Capabilities) : null),
);

/** The build's capabilities record, asked for once per run; the default record until it is known. */
export const useCapabilities = capabilities.useCapabilities;

/** Forgets the loaded record; for tests only. */
export const resetCapabilitiesForTests = capabilities.resetCapabilitiesForTests;
