// The turn's events (agent://…). Turns are not in this build yet: nothing is listened to.
/** Registers the page's listeners of the turn's events (none in this build). */
export function wireAgentEvents() {}
