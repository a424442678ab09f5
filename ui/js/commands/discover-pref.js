// The gallery's and the tour's preferences on this computer, apart from the gallery's card so that the tour
// reads them at start without loading it.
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
