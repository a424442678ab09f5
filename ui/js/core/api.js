// The page's one door to the back end: the framework's invoke and listen, the session token, the last status
// and its watchers, the role tests, and the three ways of calling a command. No other module calls the back
// end except through these.
//
// It imports nothing of the page but the texts, so it has run before any module that calls it. The sign-in
// that a call needs when the server ended the session comes from the sign-in module through `setSignIn`.
import { rawErr } from "./i18n.js";

const host = window.__BRELIN__;

/** The framework's IPC call: no token, no retry. */
export const invoke = host.core.invoke;
/** The framework's address of a resource of a custom scheme. */
export const convertFileSrc = host.core.convertFileSrc;
/** The framework's event listening; resolves to a function that stops listening. */
export const listen = host.event.listen;

let token = "";

// Signs in once the server ended the session; the sign-in module puts its own in when it loads.
let signIn = async () => false;

/** The sign-in module hands over its one sign-in (set once, when it loads). */
export function setSignIn(fn) {
  signIn = fn;
}

/** The last status record, or null before the first. */
export let status = null;

/** Stores the session token (once, at boot). */
export function setToken(value) {
  token = value;
  return value;
}

function statusWatchers() {
  return (statusWatchers.list ||= []);
}

/** Adds a watcher called on every later status change, in the order added. Works before this module ran. */
export function onStatus(fn) {
  statusWatchers().push(fn);
}

/** Replaces the status and tells every watcher. */
export function setStatus(value) {
  status = value;
  for (const fn of statusWatchers()) fn(value);
  return value;
}

/** The signed-in person's role; no status counts as "administrator" (a library on this computer). */
export function role() {
  return (status && status.role) || "administrator";
}

export const canCreateApps = () => role() !== "guest";
export const canUseModel = () => role() !== "guest";
export const canChat = () => canUseModel() && !(status && status.chat === false);
export const canUseTools = () => role() === "administrator" || role() === "power-user";
export const canChangeModel = () => role() === "administrator";
export const isAdmin = () => role() === "administrator";
// The gallery and the account live on a server: without any, neither is offered.
export const hasServer = () => !(status && !status.accounts);

function officialLoginInUse() {
  return !!(status && status.official_login === true && !status.own_login);
}

export const canPickModel = () =>
  canUseModel() && !(status && status.model_from_server === true) && (canChangeModel() || !officialLoginInUse());

export const canPickEffort = () => canUseModel() && !!status && status.provider === "anthropic" && !officialLoginInUse();

/** A command with the session token, never asking to sign in: for work in the background. */
export function callQuietly(cmd, args = {}) {
  return invoke(cmd, { token, ...args });
}

/** Ends the program. The back end refuses a call without the token; the caller shows a refusal. */
export function quitApp() {
  return callQuietly("quit");
}

/** A raw-bytes command (a file's content); the token goes in the "x-token" header. */
export function callBytes(cmd, bytes, headers = {}) {
  return invoke(cmd, bytes, { headers: { "x-token": token, ...headers } });
}

/** A command with the session token; when the server ended the session, signs in once and tries once more. */
export async function call(cmd, args = {}) {
  // Read when the call goes: another call's sign-in may mark the status signed out before this one's refusal
  // comes back, and this call must then share that sign-in, not fail.
  const auth = status && status.auth;
  const nobodySignedIn = !!(auth && auth.required && !auth.signed_in);
  try {
    return await invoke(cmd, { token, ...args });
  } catch (e) {
    if (rawErr(e) !== "signed_out") throw e;
    // Nobody has signed in yet (the first-run tour): the action only says that it needs an account.
    if (nobodySignedIn) throw e;
    await signIn();
    return invoke(cmd, { token, ...args });
  }
}

// Every caller awaits it: a plain result would be a promise, which is always truthy.
window.confirm = async (message) => {
  try {
    return (await invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" })) === "Ok";
  } catch {
    return false;
  }
};
