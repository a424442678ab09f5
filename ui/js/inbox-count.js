// The inbox watcher's arithmetic: how often it checks, which waiting things are new, what the counter shows
// and which sentence tells about what is new. Pure, so that node's test runner loads it.

export const DEFAULT_MINUTES = 10;
export const MIN_MINUTES = 3;

/** The pause between checks in milliseconds for the setting `inbox_check_minutes` (missing: 10). */
export function checkIntervalMs(minutes) {
  const n = Number(minutes);
  const chosen = minutes == null || !Number.isFinite(n) ? DEFAULT_MINUTES : Math.max(MIN_MINUTES, n);
  return chosen * 60000;
}

/** Everything that waits as one list of { id, kind, item }: app entries by their id, invitations "gi" and
 * requests "gr" followed by theirs. */
export function waitingItems(apps = [], invitations = [], requests = []) {
  return [
    ...apps.map((item) => ({ id: String(item.id), kind: "app", item })),
    ...invitations.map((item) => ({ id: "gi" + item.id, kind: "invitation", item })),
    ...requests.map((item) => ({ id: "gr" + item.id, kind: "request", item })),
  ];
}

/** The items not told about yet, and the told list to keep: the ids of all current items, so that what
 * left the inbox is forgotten and told again if it comes back. */
export function sortTold(told, items) {
  const known = new Set(Array.isArray(told) ? told.map(String) : []);
  return { fresh: items.filter((i) => !known.has(i.id)), told: items.map((i) => i.id) };
}

/** The counter's text: the number, "99+" above 99. */
export function counterText(n) {
  return n > 99 ? "99+" : String(n);
}

/** The sentence about new items as a locale key with its values: one item's own sentence, else the count. */
export function noticeFor(fresh, where) {
  if (fresh.length !== 1) return { key: "inbox.notify.count", params: { n: fresh.length, where } };
  const { kind, item } = fresh[0];
  const name = item.from_name || item.from_email || "";
  if (kind === "app") return { key: "inbox.notify.app", params: { name, title: item.title || "", where } };
  const group = item.group_name || "";
  return { key: kind === "invitation" ? "inbox.notify.invite" : "inbox.notify.request", params: { name, group, where } };
}

/** A menu path without its access-key marks ("&&" stays one "&"). */
export function withoutAccessKeys(text) {
  return String(text).replace(/&(&?)/g, "$1");
}
