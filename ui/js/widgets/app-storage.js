// What apps keep with `brelin.storage`: values in the page's localStorage under "brelin:<space>:<key>", where
// a space is "app-<library id>" for a saved app and "page-<page id>" for one not saved yet. The page's own
// state (parked tasks, settings, pictures) shares that storage, so apps get budgets: each space at most
// APP_BUDGET bytes and all spaces together at most APPS_BUDGET, well under the web view's quota. A write over
// either is refused with the text apps already get for a full storage, and leaves the stored values as they
// were. The main window and the app windows share this storage; each keeps its count and drops it when the
// other one writes.
const PREFIX = "brelin:";
/** At most this many bytes per app (keys and values as the storage keeps them: two bytes a UTF-16 unit). */
export const APP_BUDGET = 1024 * 1024;
/** At most this many bytes for every app together. */
export const APPS_BUDGET = 4 * 1024 * 1024;

const bytes = (name, text) => 2 * (name.length + text.length);
const spaceOf = (name) => {
  if (!name || !name.startsWith(PREFIX)) return null;
  const end = name.indexOf(":", PREFIX.length);
  const space = end < 0 ? "" : name.slice(PREFIX.length, end);
  return /^(app|page)-/.test(space) ? space : null;
};

// Bytes per space, counted on first use.
let usage = null;
window.addEventListener("storage", () => {
  usage = null;
});

function counted() {
  if (usage) return usage;
  usage = new Map();
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const name = localStorage.key(i);
      const space = spaceOf(name);
      if (space) usage.set(space, (usage.get(space) || 0) + bytes(name, localStorage.getItem(name) || ""));
    }
  } catch (_) {
    // Unreadable storage counts as empty; its writes fail on their own.
  }
  return usage;
}

/** Bytes that `space` holds now, and all spaces together. */
export function storageUsage(space) {
  const all = counted();
  let total = 0;
  for (const n of all.values()) total += n;
  return { space: all.get(space) || 0, total };
}

/** The value an app stored under `key` in `space`, or null. */
export function storageGet(space, key) {
  try {
    const text = localStorage.getItem(PREFIX + space + ":" + key);
    return text === null ? null : JSON.parse(text);
  } catch (_) {
    return null;
  }
}

/**
 * Stores (or, with null, removes) an app's value; over a budget, or when the storage fails, throws `full`
 * (the main window passes the text in the interface language; the app windows have no translations).
 */
export function storageSet(space, key, value, full = "Storage is unavailable or full.") {
  const name = PREFIX + space + ":" + key;
  const all = counted();
  try {
    const old = localStorage.getItem(name);
    const before = old === null ? 0 : bytes(name, old);
    if (value === null || value === undefined) {
      localStorage.removeItem(name);
      all.set(space, Math.max(0, (all.get(space) || 0) - before));
      return null;
    }
    const text = JSON.stringify(value);
    const after = bytes(name, text);
    const { space: held, total } = storageUsage(space);
    if (held - before + after > APP_BUDGET || total - before + after > APPS_BUDGET) throw new Error("budget");
    localStorage.setItem(name, text);
    all.set(space, held - before + after);
  } catch (_) {
    throw full;
  }
  return null;
}

/** Moves every value of space `from` into space `to` (an app saved for the first time). */
export function moveSpace(from, to) {
  try {
    const moving = [];
    for (let i = 0; i < localStorage.length; i++) {
      const name = localStorage.key(i);
      if (name && name.startsWith(PREFIX + from + ":")) moving.push(name);
    }
    for (const name of moving) {
      localStorage.setItem(PREFIX + to + name.slice(PREFIX.length + from.length), localStorage.getItem(name));
      localStorage.removeItem(name);
    }
  } catch (_) {
    // Storage that cannot be read or written keeps what it has.
  }
  usage = null;
}

// Removes every stored value whose name begins with `start`.
function forgetValues(start) {
  try {
    const going = [];
    for (let i = 0; i < localStorage.length; i++) {
      const name = localStorage.key(i);
      if (name && name.startsWith(start)) going.push(name);
    }
    for (const name of going) localStorage.removeItem(name);
  } catch (_) {
    // Nothing to free when the storage cannot be read.
  }
}

/** Removes everything app `app` (a library id) stored: the app is gone for good. */
export function forgetAppValues(app) {
  forgetValues(PREFIX + "app-" + app + ":");
  if (usage) usage.delete("app-" + app);
}

/**
 * Removes what every library app stored: the library was emptied or replaced, and the library gives a new app
 * an id that an app gone had.
 */
export function forgetAllAppValues() {
  forgetValues(PREFIX + "app-");
  usage = null;
}
