// The frame's one import point for web/host: every desktop service the frame uses goes
// through the names below, so tests fake exactly this module.
export { inDesktopShell, invoke, listen } from "../host";
export { path, fs, appWindow } from "../host";
