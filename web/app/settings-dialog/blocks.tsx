// Blocks of the Settings dialog that act on their own, outside the draft: audio, sync and
// the content reset, all from web/account.
export { AudioPanel } from "../../account/AudioPanel";

export { SyncPanel } from "../../account/SyncPanel";

export { ContentResetDialog } from "../../account/ContentResetDialog";
