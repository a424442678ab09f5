// The avatar corner button is not in this build yet; nobody is shown as signed in.
/** Adds the avatar button (not in this build). */
export function initAvatar(_open) {}
