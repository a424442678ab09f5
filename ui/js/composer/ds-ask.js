// The design-system question is not in this build yet.
/** Shows or hides the design-system question (never shown in this build). */
export async function syncDsAsk() {}
