// The prompt coach is not in this build yet: its strip never shows and it offers no suggestion row.
/** Closes the coach's strip; answers whether it was open. */
export function closeCoach() {
  return false;
}

/** Whether the coach asks its questions when a request is sent (then it offers no row while typing). */
export function coachAsks() {
  return true;
}

/** The coach's offer for a request text, or null. */
export async function coachMatch() {
  return null;
}

/** Opens the coach's strip for a request. */
export async function openCoach() {
  throw new Error("The prompt coach is not available in this build yet.");
}

/** Whether the coach's strip is open. */
export function coachOpen() {
  return false;
}
