// web/host: the page's typed API over the desktop host. Every other module reaches the host
// only through these names.
export {
  emit,
  inDesktopShell,
  invoke,
  listen,
  notInDesktopShell,
  once,
  readKeptFile,
  unlisten,
  type EventCallback,
  type HostEvent,
  type InvokeArgs,
  type UnlistenFn,
} from "./bridge";
export { fromBase64, toBase64 } from "./base64";
export * as path from "./path";
export * as fs from "./fs";
export * as dialog from "./dialog";
export * as opener from "./opener";
export * as app from "./app";
export * as process from "./process";
export * as updater from "./updater";
export * as http from "./http";
export { appWindow, onDragDropEvent, webview, type DragDropEvent, type PhysicalSize } from "./window";
