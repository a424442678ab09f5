// The picture caches kept in the page's storage: the gallery's under "discover.thumbs" ("<owner>/<id>" to
// { rev, data } in the order they were stored, and "_me" to the person's owner id) and the library card's
// under "library.thumbs" (an app's number to { rev, data }). Pure apart from the storage object it is given, so
// that node's test runner and the benchmark load it.

export const THUMBS_KEY = "discover.thumbs";
export const LIBRARY_THUMBS_KEY = "library.thumbs";
export const THUMBS_MAX = 200;

/** The cache read from `storage`: { pictures: Map in stored order, me }; empty when missing or unreadable. */
export function readThumbs(storage, key = THUMBS_KEY) {
  const pictures = new Map();
  let me = null;
  try {
    const raw = JSON.parse(storage.getItem(key) || "{}");
    if (raw && typeof raw === "object" && !Array.isArray(raw)) {
      for (const [key, value] of Object.entries(raw)) {
        if (key === "_me") me = typeof value === "string" ? value : null;
        else if (value && typeof value === "object" && typeof value.data === "string")
          pictures.set(key, { rev: value.rev == null ? null : String(value.rev), data: value.data });
      }
    }
  } catch {
    // A blocked storage or a damaged text is an empty cache.
  }
  return { pictures, me };
}

/** Keeps a picture at the end of the cache's order. */
export function putThumb(cache, key, rev, data) {
  cache.pictures.delete(key);
  cache.pictures.set(key, { rev: rev == null ? null : String(rev), data });
}

function text(cache) {
  const out = {};
  if (cache.me) out._me = cache.me;
  for (const [key, value] of cache.pictures) out[key] = value;
  return JSON.stringify(out);
}

/**
 * Saves the cache: the oldest pictures beyond THUMBS_MAX are dropped; while the storage refuses the text the
 * older half of the remaining pictures goes and it tries again, until it fits or no picture is left. Answers
 * how many times it halved. Never throws.
 */
export function saveThumbs(storage, cache, key = THUMBS_KEY) {
  const keys = [...cache.pictures.keys()];
  for (const key of keys.slice(0, Math.max(0, keys.length - THUMBS_MAX))) cache.pictures.delete(key);
  let halvings = 0;
  for (;;) {
    try {
      storage.setItem(key, text(cache));
      return halvings;
    } catch {
      if (!cache.pictures.size) return halvings;
      const left = [...cache.pictures.keys()];
      for (const key of left.slice(0, Math.ceil(left.length / 2))) cache.pictures.delete(key);
      halvings++;
    }
  }
}

/** Forgets the picture of one of the person's own apps (deleted from the library) through the "_me" id. */
export function forgetOwnThumb(storage, appId) {
  const cache = readThumbs(storage);
  if (!cache.me || !cache.pictures.delete(`${cache.me}/${appId}`)) return;
  saveThumbs(storage, cache);
}
