// The MIDI relay of the host page: each app frame that uses MIDI becomes a client of its own ("t<task>:<n>"),
// its four Web MIDI methods go to the back end under that name, with the page the frame was made for, through
// `midi_call`; what the back end sends as "midi://event" goes to that frame alone, and the frame's client is
// released when the frame goes away or its page reloads, so its ports close. Desktop widgets do the same in
// their own page.
//
// The event listener is registered at the first call, not at load: this module loads inside the cycle of
// imports in which `api.js` is not ready yet.
import { call, listen } from "../core/api.js";

/** Client name → { frame, origin }: the frame and the origin its events may go to. */
const frames = new Map();
/** Frame element → its client name. */
const names = new WeakMap();
/** Raised for every name made; shared by all tasks and never lowered, so no name is used twice. */
let counter = 0;
let listening = false;

function listenOnce() {
  if (listening) return;
  listening = true;
  listen("midi://event", ({ payload }) => {
    const client = payload && frames.get(payload.client);
    // A released frame's late event finds nobody.
    if (!client || !client.frame.contentWindow) return;
    // An app frame gets its events at its own page's origin only, so a frame that navigated away hears
    // nothing; a frame of an opaque origin (a widget preview) can only be reached with "*".
    client.frame.contentWindow.postMessage({ ...payload.msg, __moxalt: "midi" }, client.origin);
  });
}

/**
 * A frame's MIDI method under its client name: the back end's answer, or its error text as a failure.
 * `page` is the page id the relay made the frame for (the back end checks that it belongs to `task`);
 * `origin` is the frame page's own origin, where its events go ("*" for an opaque one).
 */
export function midiCall(task, page, frame, method, args, origin = "*") {
  listenOnce();
  let client = names.get(frame);
  if (!client) {
    counter += 1;
    client = `t${task}:${counter}`;
    names.set(frame, client);
    frames.set(client, { frame, origin });
  }
  return call("midi_call", { task, page, client, method, args });
}

/** Lets a frame's client go with its ports; a frame that never used MIDI is left alone. */
export function releaseMidi(frame) {
  const client = names.get(frame);
  if (!client) return;
  names.delete(frame);
  frames.delete(client);
  call("midi_release", { client }).catch(() => {});
}
