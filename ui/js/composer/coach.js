// The prompt coach is not in this build yet: its strip never shows.
/** Closes the coach's strip; answers whether it was open. */
export function closeCoach() {
  return false;
}
