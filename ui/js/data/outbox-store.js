// Where the page keeps the shared-data host's writes that no relay has acknowledged yet: an IndexedDB
// database of its own beside GUN's copy of the graph (GUN owns that one's versions), so a write made offline
// is still sent after Brelin restarts. One entry per place and key; the newest write replaces the older. The
// host's memory of which records it saw count (per space and collection) is kept in a database of this form too.
const STORE = "outbox";
const opened = new Map();

const settle = (req) =>
  new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });

function open(idb, name) {
  let db = opened.get(name);
  if (!db) {
    const req = idb.open(name, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    db = settle(req);
    // A failed open is tried again by the next start rather than remembered.
    db.catch(() => opened.delete(name));
    opened.set(name, db);
  }
  return db;
}

/** The kept outbox named `name` (`load`, `put`, `drop`), or null where the page has no IndexedDB. */
export function outboxStore(name, idb = globalThis.indexedDB) {
  if (!idb) return null;
  // Changes go in the order they were made: IndexedDB runs read-write transactions on one store in order.
  const change = async (fn) => {
    const tx = (await open(idb, name)).transaction(STORE, "readwrite");
    fn(tx.objectStore(STORE));
    await new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = tx.onabort = () => reject(tx.error);
    });
  };
  return {
    async load() {
      const store = (await open(idb, name)).transaction(STORE, "readonly").objectStore(STORE);
      const [keys, values] = await Promise.all([settle(store.getAllKeys()), settle(store.getAll())]);
      return keys.map((key, i) => [key, values[i]]);
    },
    put: (id, entry) => change((store) => store.put(entry, id)),
    drop: (id) => change((store) => store.delete(id)),
  };
}
