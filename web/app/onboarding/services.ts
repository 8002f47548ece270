// The services the first-run flow calls, gathered in one module so that tests replace
// them in one place.

export { writeNote, pickNotebookFolder } from "../../notebook/files";
export { toDateKey } from "../../notebook/dates";
export { supportStyles, maxSupportStyles, saveSupportTunings, type SupportTuning } from "../../notebook/support";
export { trackEvent } from "../accountAdapter";
export {
  findLocalServer,
  isDefaultServer,
  localServerDefaults,
  normalizeEndpoint,
  useListedModel,
  useLocalModels,
  useLocalToolSupport,
} from "../../companion/localModels";
export { hostedServiceConfigured } from "../../services/endpoints";

export { useCapabilities, resetCapabilitiesForTests, type Capabilities } from "../../services/capabilities";
