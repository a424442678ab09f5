// The gallery's preferences kept on this computer. The gallery itself is reached through the "/discover"
// command, which its module provides to the registry.

const PREFIX = "discover.";

/** Local-storage values under "discover.": the default when missing or when storage cannot be read. */
export const discoverPref = {
  get(key, fallback = null) {
    try {
      const value = localStorage.getItem(PREFIX + key);
      return value === null ? fallback : value;
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(PREFIX + key, String(value));
    } catch {
      // Storage that cannot be written keeps nothing; the caller goes on.
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(PREFIX + key);
    } catch {
      // as above
    }
  },
};
