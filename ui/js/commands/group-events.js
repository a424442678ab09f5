// The news that the person's groups changed, apart from the groups' cards so that the menu bar and the inbox
// watcher can follow it from the start without loading those cards.
const listeners = new Set();

/** Registers a function called after every change to the person's groups. */
export function onGroupsChanged(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Tells every listener; one that fails is reported and the others still run. */
export function groupsChanged() {
  for (const fn of listeners) {
    try {
      fn();
    } catch (e) {
      console.error("brelin: a groups listener failed", e);
    }
  }
}
