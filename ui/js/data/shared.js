// Shared data in the page: the person's key, sharing an app's data with someone, its members and their roles,
// and the group chats' spaces. This stand-in answers that shared data is not here; the real module replaces it.
const missing = async () => {
  throw new Error("Shared data is not available in this copy of Brelin.");
};

/** The person's shared-data public key. */
export const ownerPub = missing;
/** Makes someone (by address) a member of an app's space: (uid, email, role = "member", collections). */
export const shareWith = missing;
/** The space, whether it is the person's own and its members, for what `gun_current_app` answered. */
export const membersOf = missing;
/** Changes what a member may do in the person's own space: (uid, member, role). */
export const setRole = missing;
/** Removes a member from the person's own space: (uid, member key). */
export const unshare = missing;
/** Opens a group chat's space (owner key, "/", uid). */
export const groupChat = missing;
