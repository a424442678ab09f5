// The address of an app page. Each page lives on a host of its own, so each app is its own web origin: the
// framework's address for the scheme "widget" ("widget://localhost/<id>" on the desktop) gets the page id and
// a point in front of "localhost" ("widget://<id>.localhost/<id>"). An address whose host already starts
// with the id (the browser mode's) stays as it is.
import { convertFileSrc } from "./api.js";

/** The page address of the app page `id`. */
export function widgetSrc(id) {
  const raw = convertFileSrc(id, "widget");
  const m = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)(.*)$/i.exec(raw);
  if (!m) return raw;
  let host = m[2];
  if (!host.toLowerCase().startsWith(id.toLowerCase() + ".")) {
    host = host.replace(/(^|\.)localhost(?=$|:)/i, (all, dot) => dot + id + ".localhost");
  }
  return m[1] + host + m[3];
}

/** The origin of a page address ("widget://<id>.localhost"), as a frame's messages carry it. */
export function originOf(address) {
  const m = /^([a-z][a-z0-9+.-]*:\/\/[^/?#]*)/i.exec(address);
  return m ? m[1].toLowerCase() : "";
}
