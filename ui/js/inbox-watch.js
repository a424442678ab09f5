// The inbox check needs a Brelin server; this build has none yet, so there is nothing to watch.
/** Starts the inbox check (nothing in this build). */
export function watchInbox() {}
