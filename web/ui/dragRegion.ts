// The mark of the parts of a screen that move the window when dragged; the root's drag
// hook (web/app/windowHooks.ts) acts on it.

/** The attribute that marks window-drag regions (the element and its empty parts). */
export const dragRegionAttribute = "data-drag-region";
