// Signing in to a Brelin server. This build has no sign-in card yet: where one would be needed, the caption
// says so and nothing pretends to have signed in.
import { callQuietly, setStatus, status } from "../core/api.js";
import { flash } from "../stage/layout.js";

const DRAFT_KEY = "brelin:signin-draft";
let running = null;

/** Whether a sign-in draft waits from a restart onto another server. */
export function hasDraft() {
  try {
    return !!localStorage.getItem(DRAFT_KEY);
  } catch {
    return false;
  }
}

async function signIn() {
  try {
    setStatus(await callQuietly("get_status"));
  } catch {
    // The last status stays.
  }
  const auth = status && status.auth;
  if (!auth || !auth.required || auth.signed_in) return false;
  flash("Signing in to a Brelin server is not available in this build yet.", true);
  return false;
}

/** Signs in when the library's server needs it; one sign-in at a time. Resolves whether someone signed in. */
export function signInIfNeeded() {
  if (!running) running = signIn().finally(() => (running = null));
  return running;
}

/** The start card of a guest (their apps or the gallery); not in this build. */
export async function showStartCard() {}
