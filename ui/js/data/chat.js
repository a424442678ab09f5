// The live group chat in a pane. This stand-in shows that there is no chat here; the real module replaces it.

/** Shows a group's chat in `pane` until `signal` aborts: (pane, open, owner, ownerName, signal). */
export function mountChat(pane) {
  pane.textContent = "Shared data is not available in this copy of Brelin.";
}
