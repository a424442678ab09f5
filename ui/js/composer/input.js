// The slash completions are not in this build yet.
/** Brings the slash list in line with the message box (no list in this build). */
export function updateSlash() {}
