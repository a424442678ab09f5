// Update prompts. This build has no update feed (no maker's server), so there is never an update to offer.
/** Looks for a newer version; never fails. */
export async function nudgeUpdate() {}
