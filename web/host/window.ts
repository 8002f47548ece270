// The main window and its web view as the page may use them: drag, maximize toggle,
// state queries, and the resized, close-requested and drag-and-drop events. The page cannot
// hide, close, resize or retitle the window.
import { invoke, listen, type UnlistenFn } from "./bridge";

export const resizedEvent = "window://resized";
export const closeRequestedEvent = "window://close-requested";
export const dragEnterEvent = "window://drag-enter";
export const dragOverEvent = "window://drag-over";
export const dragDropEvent = "window://drag-drop";
export const dragLeaveEvent = "window://drag-leave";
/** Tells the host that the page's close handlers have finished. */
export const closeReadyCommand = "__orbelin_close_ready";

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export type CloseHandler = () => void | Promise<void>;

const closeHandlers = new Set<CloseHandler>();
let closeListener: Promise<UnlistenFn> | null = null;

async function runCloseHandlers(): Promise<void> {
  await Promise.allSettled([...closeHandlers].map(async (h) => h()));
  await invoke(closeReadyCommand).catch(() => undefined);
}

export const appWindow = {
  label: "main",
  startDragging: (): Promise<void> => invoke<void>("plugin:window|start_dragging"),
  toggleMaximize: (): Promise<void> => invoke<void>("plugin:window|internal_toggle_maximize"),
  isFullscreen: (): Promise<boolean> => invoke<boolean>("plugin:window|is_fullscreen"),
  isMaximized: (): Promise<boolean> => invoke<boolean>("plugin:window|is_maximized"),
  isVisible: (): Promise<boolean> => invoke<boolean>("plugin:window|is_visible"),
  isFocused: (): Promise<boolean> => invoke<boolean>("plugin:window|is_focused"),
  innerSize: (): Promise<PhysicalSize> => invoke<PhysicalSize>("plugin:window|inner_size"),
  scaleFactor: (): Promise<number> => invoke<number>("plugin:window|scale_factor"),
  title: (): Promise<string> => invoke<string>("plugin:window|title"),

  /** Runs `handler` with the new inner size each time the window is resized. */
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>(resizedEvent, (e) => handler(e.payload));
  },

  /**
   * Runs `handler` when the user closes the window. The host waits (briefly) until every
   * close handler has settled before the program ends; it does not keep the window open.
   */
  async onCloseRequested(handler: CloseHandler): Promise<UnlistenFn> {
    closeHandlers.add(handler);
    if (!closeListener) closeListener = listen(closeRequestedEvent, () => void runCloseHandlers());
    await closeListener;
    return () => {
      closeHandlers.delete(handler);
    };
  },
};

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave" };

interface DragPayload {
  paths?: string[];
  position?: PhysicalPosition;
}

const origin: PhysicalPosition = { x: 0, y: 0 };

/** The web view's drag-and-drop events of files, as one stream. */
export async function onDragDropEvent(handler: (event: { payload: DragDropEvent }) => void): Promise<UnlistenFn> {
  const stops = await Promise.all([
    listen<DragPayload>(dragEnterEvent, (e) =>
      handler({ payload: { type: "enter", paths: e.payload?.paths ?? [], position: e.payload?.position ?? origin } }),
    ),
    listen<DragPayload>(dragOverEvent, (e) =>
      handler({ payload: { type: "over", position: e.payload?.position ?? origin } }),
    ),
    listen<DragPayload>(dragDropEvent, (e) =>
      handler({ payload: { type: "drop", paths: e.payload?.paths ?? [], position: e.payload?.position ?? origin } }),
    ),
    listen<DragPayload>(dragLeaveEvent, () => handler({ payload: { type: "leave" } })),
  ]);
  return () => stops.forEach((stop) => stop());
}

export const webview = { onDragDropEvent };
