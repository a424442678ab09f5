// E-mail addresses typed by the person: splitting a list, the shape an address must have, and the mailto
// address of the system's email app. Pure, so that node's test runner loads it.

/** The most addresses one invitation may carry. */
export const MAX_INVITES = 20;

/** The addresses of a typed list: split at white space, commas and semicolons, empty pieces dropped. */
export function splitAddresses(text) {
  return String(text ?? "")
    .split(/[\s,;]+/)
    .filter(Boolean);
}

/** Whether a text looks like an address: no blanks, one "@" with something before it, and after it a "."
 * with something on both sides. */
export function looksLikeEmail(text) {
  const s = String(text ?? "");
  if (!s || /\s/.test(s)) return false;
  const at = s.indexOf("@");
  if (at < 1 || s.indexOf("@", at + 1) !== -1) return false;
  const domain = s.slice(at + 1);
  for (let i = 1; i < domain.length - 1; i++) if (domain[i] === ".") return true;
  return false;
}

/** Whether an invitation list can go: at least one address, at most MAX_INVITES. */
export function inviteListOk(addresses) {
  return addresses.length > 0 && addresses.length <= MAX_INVITES;
}

const crlf = (text) => String(text ?? "").replace(/\r\n|\r|\n/g, "\r\n");

/** "mailto:" with the addresses (each encoded, "@" kept), then the subject and body with CR LF line breaks. */
export function mailtoAddress(addresses, subject, body) {
  const to = addresses.map((a) => encodeURIComponent(a).replace(/%40/g, "@")).join(",");
  return `mailto:${to}?subject=${encodeURIComponent(crlf(subject))}&body=${encodeURIComponent(crlf(body))}`;
}
