// The shared-data host: one participant's copy of the GUN graph, kept in step with the relay, answering apps'
// `shared_list` and `shared_op` per space. It seals values so each participant reads only what the rules let
// it read, writes with the certificate that allows it, keeps unacknowledged writes and sends them again when
// a relay greets it, and settles contested keys through the relay's arbiter. GUN and SEA are handed in, so a
// published page's data host can run this same file.
import * as R from "./shared-rules.js";
import { ownerOperations } from "./space-owner.js";
import { openWith, randomHex, sealWith, topGeneration } from "./space-keys.js";

export const CLAIM_WAIT = 8000;
export const ACK_WAIT = 2500;
export const MANIFEST_WAIT = 4000;
export const CERT_WAIT = 3000;
export const MOVE_WAIT = 1500;
export const RESEND_EVERY = 4000;
// Records remembered per collection as seen counting (a collection shows at most 2000 at a time).
const SEEN_MOST = 5000;

const fail = (message) => {
  throw new Error(message);
};

const keptEntry = (e) =>
  !!e && typeof e.soul === "string" && typeof e.key === "string" && (typeof e.value === "string" || e.value === null) &&
  (typeof e.cert === "string" || e.cert === null);

/** A signed value as GUN keeps it, read: { ":": value, "~": signature, "*": writer if certified }, or null. */
function signedParts(rawValue) {
  if (typeof rawValue !== "string") return null;
  try {
    const o = JSON.parse(rawValue.startsWith("SEA{") ? rawValue.slice(3) : rawValue);
    return o && typeof o === "object" ? o : null;
  } catch {
    return null;
  }
}

/** Who signed a value as GUN keeps it: the writer named inside a certified write, else the space's owner. */
function signerIn(rawValue, owner) {
  if (typeof rawValue !== "string" || !rawValue.includes('"*"')) return owner;
  const o = signedParts(rawValue);
  return o && typeof o["*"] === "string" ? o["*"] : owner;
}

// GUN compares an arriving value's state with the stored one before SEA has verified its signature, and
// stores it once verified. When a first read and a newer write of the same key arrive together, both pass
// that comparison, and the one verified last is stored, older or not: a visitor opening a page just as its
// owner closes it would see it open until the next change. Between SEA's check and the store, a value older
// than the one stored meanwhile is turned into the stored one, so what is stored never goes back in time.
const keptNewest = new WeakSet();
function keepNewest(Gun) {
  if (keptNewest.has(Gun)) return;
  keptNewest.add(Gun);
  Gun.on("opt", function (at) {
    if (!at.keepsNewest) {
      at.keepsNewest = true;
      at.on("put", olderStaysOut, at);
    }
    this.to.next(at);
  });
}

function olderStaysOut(msg) {
  const put = msg && msg.put;
  const node = put && this.as.graph[put["#"]];
  const stored = node && node._ && node._[">"] ? node._[">"][put["."]] : undefined;
  if (typeof stored === "number" && typeof put[">"] === "number" && put[">"] < stored) {
    const raw = node[put["."]];
    const parts = signedParts(raw);
    msg.put = { ...put, ":": raw, ">": stored, "=": parts && Object.hasOwn(parts, ":") ? parts[":"] : raw };
  }
  this.to.next(msg);
}

/**
 * `kept`, when given, holds the outbox across restarts: `load()` answers (or resolves to) the entries kept for
 * any pair, `put(id, entry)` and `drop(id)` follow each change. Without it the outbox lives in memory only.
 * `seen`, of the same form, holds across restarts which records each space's participant saw count while their
 * writers were members.
 */
export function createDataHost({ Gun, SEA, peers = [], pair, arbiter = null, options = {}, kept = null, seen = null }) {
  if (!pair || typeof pair.pub !== "string" || typeof pair.priv !== "string") fail("The data host needs a key pair.");
  const relays = [...peers];
  keepNewest(Gun);
  const gun = Gun({ ...options, peers: relays, axe: false, multicast: false });
  const user = gun.user();
  const pub = pair.pub;
  const outbox = new Map();
  const spaces = new Map();
  let closed = false;

  const ready = new Promise((resolve, reject) => {
    user.auth(pair, (ack) => (ack && ack.err ? reject(new Error(String(ack.err))) : resolve()));
  });
  ready.catch(() => {});

  // The outbox in memory, mirrored into `kept` (under the pair's key, so another pair never sends it) so that
  // writes made offline still go after a restart. Should the storage refuse, the write waits in memory.
  const mirror = (fn) => kept && Promise.resolve().then(fn).catch(() => {});
  function hold(id, entry) {
    outbox.set(id, entry);
    mirror(() => kept.put(`${pub}\0${id}`, entry));
  }
  function release(id, entry) {
    if (outbox.get(id) !== entry) return;
    outbox.delete(id);
    mirror(() => kept.drop(`${pub}\0${id}`));
  }

  // GUN hands a put's callback only its first acknowledgement unless told to wait for more; the page's own
  // store acknowledges first, so the relay's comes later. GUN forgets the callback after a few seconds.
  const ACKS_HEARD = 9;

  function put(entry, onAck) {
    const opt = { acks: ACKS_HEARD };
    if (entry.cert) opt.opt = { cert: entry.cert };
    gun.get(entry.soul).get(entry.key).put(entry.value, onAck, opt);
  }

  // Only a relay's acknowledgement counts: the page's own IndexedDB store acknowledges too, from no peer.
  const acknowledged = (ack) => !!ack && (!relays.length || !!(ack._ && ack._.via));

  function send(soul, key, value, cert) {
    const id = `${soul}\0${key}`;
    const entry = { soul, key, value, cert: cert || null };
    hold(id, entry);
    scheduleResend();
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (fn) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        fn();
      };
      const timer = setTimeout(() => finish(() => resolve({ synced: false })), relays.length ? ACK_WAIT : 0);
      put(entry, (ack) => {
        if (ack && ack.err) {
          release(id, entry);
          finish(() => reject(new Error(String(ack.err))));
        } else if (acknowledged(ack)) {
          release(id, entry);
          finish(() => resolve({ synced: true }));
        }
      });
    });
  }

  function resendAll() {
    for (const [id, entry] of outbox)
      put(entry, (ack) => {
        if (ack && !ack.err && acknowledged(ack)) release(id, entry);
      });
  }

  // What an earlier run left unacknowledged joins the outbox once the login is done (SEA signs only then) and
  // is put again at once: into this run's copy, and to a relay if one is connected. A write made meanwhile
  // under the same place and key is newer and stays.
  const loaded = ready.then(async () => {
    if (!kept || closed) return;
    let entries = [];
    try {
      entries = (await kept.load()) || [];
    } catch {
      return;
    }
    const prefix = `${pub}\0`;
    let any = false;
    for (const [stored, entry] of entries) {
      if (typeof stored !== "string" || !stored.startsWith(prefix) || !keptEntry(entry)) continue;
      const id = stored.slice(prefix.length);
      if (outbox.has(id)) continue;
      outbox.set(id, { soul: entry.soul, key: entry.key, value: entry.value, cert: entry.cert });
      any = true;
    }
    if (!any || closed) return;
    resendAll();
    scheduleResend();
  });
  loaded.catch(() => {});

  // A relay connected or came back: everything it has not acknowledged goes again.
  gun._.on("hi", function (peer) {
    this.to.next(peer);
    if (closed) return;
    resendAll();
  });

  // An acknowledgement can be lost too (a relay still loading its store, a busy page): while writes wait and
  // a relay is connected, they go again now and then rather than only at the next greeting.
  const connected = () => Object.values(gun._.opt.peers || {}).some((p) => p && p.wire && p.wire.readyState === 1);
  let resendTimer = null;
  function scheduleResend() {
    if (closed || resendTimer || !relays.length) return;
    resendTimer = setTimeout(() => {
      resendTimer = null;
      if (closed || !outbox.size) return;
      if (connected()) resendAll();
      scheduleResend();
    }, RESEND_EVERY);
    if (resendTimer && typeof resendTimer.unref === "function") resendTimer.unref();
  }

  // GUN takes a relay out of its peers when its socket closes, and stops trying once a reconnect fails; a peer
  // it knows of again gets a socket only when there is next something to say to it. So a relay that went away
  // is put back and its socket opened here until the host closes: a little later than GUN's own first try
  // (2 s), so that one is not doubled, and never while a socket of it is opening or open.
  const RECONNECT_WAIT = 2500;
  const rejoin = new Map();
  gun._.on("bye", function (peer) {
    this.to.next(peer);
    const url = peer && peer.url;
    if (closed || !url || !relays.includes(url) || rejoin.has(url)) return;
    rejoin.set(
      url,
      setTimeout(() => {
        rejoin.delete(url);
        if (closed) return;
        const opt = gun._.opt;
        const peers = opt.peers || (opt.peers = {});
        if (!peers[url]) peers[url] = peer;
        const known = peers[url];
        const wire = known.wire;
        if (wire && (wire.readyState === 0 || wire.readyState === 1)) return;
        if (opt.mesh && typeof opt.mesh.wire === "function") opt.mesh.wire(known);
      }, RECONNECT_WAIT),
    );
  });

  const host = {
    // The login, and with it the restored outbox.
    ready: loaded,
    pub,
    get pending() {
      return outbox.size;
    },
    space(owner, uid) {
      if (!R.isPub(owner)) fail("That is not a page's owner.");
      // "u/c/x" would name a collection's place rather than a space.
      if (!R.isUid(uid)) fail("That is not a shared-data space.");
      const id = `${owner}/${uid}`;
      let s = spaces.get(id);
      if (!s) {
        s = openSpace(ctx, owner, uid);
        spaces.set(id, s);
      }
      return s;
    },
    close() {
      if (closed) return;
      closed = true;
      clearTimeout(resendTimer);
      for (const timer of rejoin.values()) clearTimeout(timer);
      rejoin.clear();
      for (const s of [...spaces.values()]) s.close();
      try {
        user.leave();
      } catch {}
      const mesh = gun.back("opt.mesh");
      const known = gun._.opt.peers || {};
      for (const [id, peer] of Object.entries(known)) {
        delete known[id];
        clearTimeout(peer.defer);
        try {
          if (mesh && mesh.bye) mesh.bye(peer);
        } catch {}
        try {
          if (peer.wire) peer.wire.close();
        } catch {}
        peer.retry = 0;
        peer.wire = null;
      }
      relays.length = 0;
      try {
        gun.off();
      } catch {}
    },
  };

  // Calls wait for the kept outbox too, so a first `list` after a restart already counts its writes.
  const ctx = { gun, SEA, pair, pub, arbiter, relays, send, spaces, signerIn, seen, pairReady: loaded, pending: () => outbox.size };
  return host;
}

// ---- spaces ----

function openSpace(ctx, owner, uid) {
  const { gun, SEA, pair, pub, arbiter } = ctx;
  const s = {
    owner,
    uid,
    seq: 1,
    manifest: null,
    manifestText: null,
    error: null,
    certs: {},
    raw: {},
    claims: {},
    plain: new Map(),
    pageKey: null,
    ring: null,
    ringFrom: null,
    code: null,
    refused: {},
    watched: new Set(),
    chains: [],
    waiters: new Set(),
    work: Promise.resolve(),
    closed: false,
  };

  const changed = () => {
    s.seq++;
    for (const w of [...s.waiters]) w();
  };
  s.changed = changed;

  /** Resolves when `test` holds, at the latest after `ms`. */
  s.waitFor = (test, ms) =>
    new Promise((resolve) => {
      if (test()) return resolve(true);
      const done = (ok) => {
        s.waiters.delete(check);
        clearTimeout(timer);
        resolve(ok);
      };
      const check = () => test() && done(true);
      const timer = setTimeout(() => done(false), ms);
      s.waiters.add(check);
    });

  // Key work (opening rings and records) runs one step after the other, and readers wait for it.
  s.queue = (fn) => {
    const next = s.work.then(fn).catch(() => {});
    s.work = next;
    return next;
  };

  const isOwner = pub === owner;
  const ownerEpub = () => (isOwner ? pair.epub : s.manifest && s.manifest.ownerEpub);

  async function decrypt(rec, writer) {
    if (typeof rec.e !== "string") return rec.v;
    let key = null;
    if (typeof rec.ek === "string") {
      if (isOwner) key = await SEA.secret(rec.ek, pair);
      else if (writer === pub && ownerEpub()) key = await SEA.secret(ownerEpub(), pair);
    } else if (rec.g) key = s.ring && s.ring[rec.g];
    else key = s.pageKey;
    return key ? openWith(SEA, rec.e, key) : undefined;
  }

  function tryOpen(text, writer) {
    if (typeof text !== "string" || s.plain.has(text)) return;
    const rec = R.decodeRecord(text);
    if (!rec || typeof rec.e !== "string") return;
    s.queue(async () => {
      if (s.plain.has(text)) return;
      const value = await decrypt(rec, writer);
      if (value !== undefined) {
        s.plain.set(text, value);
        changed();
      }
    });
  }

  function openAll() {
    for (const name of Object.keys(s.raw))
      for (const [stored, text] of Object.entries(s.raw[name])) {
        const split = R.splitKey(stored, owner);
        if (split) tryOpen(text, split.writer);
      }
  }

  async function unlock() {
    const m = s.manifest;
    if (!m) return;
    let opened = false;
    const L = m.locked;
    if (L && !s.pageKey) {
      let key = typeof L.open === "string" ? L.open : null;
      if (!key && isOwner && typeof L.owner === "string") key = await openWith(SEA, L.owner, await SEA.secret(pair.epub, pair));
      if (!key && s.code && typeof L.code === "string" && typeof L.salt === "string")
        key = await openWith(SEA, L.code, await SEA.work(s.code, L.salt));
      const mine = L.members && L.members[pub];
      if (!key && typeof mine === "string" && m.ownerEpub) key = await openWith(SEA, mine, await SEA.secret(m.ownerEpub, pair));
      if (typeof key === "string" && key) {
        s.pageKey = key;
        opened = true;
      }
    }
    const sealed = m.groupKeys && m.groupKeys[pub];
    if (typeof sealed === "string" && sealed !== s.ringFrom) {
      const epub = ownerEpub();
      const got = epub ? await openWith(SEA, sealed, await SEA.secret(epub, pair)) : undefined;
      let ring = null;
      if (typeof got === "string") ring = { 1: got };
      else if (got && typeof got === "object") {
        ring = {};
        for (const [g, k] of Object.entries(got)) if (Number.isInteger(Number(g)) && Number(g) > 0 && typeof k === "string") ring[g] = k;
      }
      if (ring && topGeneration(ring) > 0 && topGeneration(ring) >= topGeneration(s.ring)) {
        s.ring = ring;
        s.ringFrom = sealed;
        opened = true;
      }
    }
    if (opened) {
      changed();
      openAll();
    }
  }
  s.unlock = () => s.queue(unlock);

  function watchCollections() {
    if (!s.manifest) return;
    for (const name of Object.keys(s.manifest.collections)) {
      if (s.watched.has(name)) continue;
      s.watched.add(name);
      s.raw[name] ||= {};
      s.claims[name] ||= {};
      const soul = R.souls.collection(owner, uid, name);
      const chain = gun.get(soul);
      chain.on((node) => onCollection(name, soul, node));
      s.chains.push(chain);
      if (arbiter) {
        const claims = gun.get(R.souls.claims(arbiter, owner, uid, name));
        claims.on((node) => onClaims(name, node));
        s.chains.push(claims);
      }
    }
  }
  s.watchCollections = watchCollections;

  // GUN takes into an account's space a value signed by anyone who names themselves as its writer, certificate
  // or not; so a field of the app root counts only when the owner signed it, a decision only when the arbiter
  // did. The owner puts back what it last wrote over a field someone else signed.
  const rootSoul = R.souls.app(owner, uid);
  const signedBy = (soul, key, who) => ctx.signerIn((gun._.graph[soul] || {})[key], who) === who;

  function restore(key) {
    const mine = key === "manifest" ? s.manifestText : Object.hasOwn(s.certs, key) ? s.certs[key] : undefined;
    if (isOwner && mine !== undefined && !(key === "manifest" && mine === null)) ctx.send(rootSoul, key, mine, null).catch(() => {});
  }

  function onRoot(node) {
    if (s.closed || !node) return;
    let change = false;
    const forged = Object.keys(node).filter((key) => key !== "_" && !signedBy(rootSoul, key, owner));
    for (const key of forged) restore(key);
    const text = forged.includes("manifest") ? undefined : node.manifest;
    if (typeof text === "string" && text !== s.manifestText) {
      s.manifestText = text;
      let raw;
      try {
        raw = JSON.parse(text);
      } catch {
        raw = undefined;
      }
      const n = raw === undefined ? { error: "The page's shared data could not be read." } : R.normalizeManifest(raw);
      s.manifest = n.manifest || null;
      s.error = n.error || null;
      change = true;
    }
    for (const key of Object.keys(node)) {
      if ((key !== "cert" && key !== "rcert" && !key.startsWith("mcert:")) || forged.includes(key)) continue;
      const value = typeof node[key] === "string" ? node[key] : null;
      if (s.certs[key] !== value) {
        s.certs[key] = value;
        change = true;
      }
    }
    if (!change) return;
    changed();
    watchCollections();
    s.unlock();
  }

  function writeAgain(soul, stored, text) {
    const cert = isOwner ? null : s.certs[`mcert:${pub}`] || s.certs.cert;
    if (isOwner || cert) ctx.send(soul, stored, text, cert).catch(() => {});
  }

  function onCollection(name, soul, node) {
    if (s.closed || !node) return;
    const raw = s.raw[name];
    const graph = gun._.graph[soul] || {};
    let change = false;
    for (const stored of Object.keys(node)) {
      if (stored === "_") continue;
      let text = typeof node[stored] === "string" ? node[stored] : null;
      if (s.refused[name] && s.refused[name][stored] === text) continue;
      const split = R.splitKey(stored, owner);
      // A record counts only when the person its key names signed it, a removal also when the owner did.
      // Whatever else someone put there changes nothing here, and what this participant wrote goes again.
      const signer = ctx.signerIn(graph[stored], owner);
      if (split && signer !== split.writer && !(text === null && signer === owner)) {
        if (split.writer === pub && typeof raw[stored] === "string") writeAgain(soul, stored, raw[stored]);
        continue;
      }
      if (Object.hasOwn(raw, stored) && raw[stored] === text) continue;
      if (!Object.hasOwn(raw, stored) && text === null) continue;
      raw[stored] = text;
      change = true;
      if (split) tryOpen(text, split.writer);
    }
    if (change) changed();
  }

  function onClaims(name, node) {
    if (s.closed || !node) return;
    const claims = s.claims[name];
    const soul = R.souls.claims(arbiter, owner, uid, name);
    let change = false;
    for (const key of Object.keys(node)) {
      if (key === "_") continue;
      const d = signedBy(soul, key, arbiter) ? R.decodeClaim(node[key]) : null;
      const before = claims[key];
      if (d) {
        if (!before || before.w !== d.w || before.at !== d.at) {
          claims[key] = d;
          change = true;
        }
      } else if (before) {
        delete claims[key];
        change = true;
      }
    }
    if (change) changed();
  }

  const root = gun.get(rootSoul);
  root.on(onRoot);
  s.chains.push(root);

  // ---- reading ----

  const role = () => R.roleOf(s.manifest, owner, pub);
  const lockedByCode = () => !!(s.manifest && s.manifest.locked && typeof s.manifest.locked.code === "string");

  // What this participant saw count while its writer was a member, by digest, per collection. A group's server
  // manages its members and hands nothing over, so a member who leaves keeps their messages in place through
  // this, while what they send after leaving was never seen counting and counts nowhere. Kept across restarts
  // in `ctx.seen` when the host has one.
  const seen = new Map();
  const seenId = (name) => `${pub}\0${owner}/${uid}\0${name}`;
  const unsaved = new Set();
  let saveTimer = null;
  const seenOf = (name) => {
    let set = seen.get(name);
    if (!set) seen.set(name, (set = new Set()));
    return set;
  };
  function remember(name, digest) {
    const set = seenOf(name);
    if (set.has(digest)) return;
    set.add(digest);
    if (set.size > SEEN_MOST) set.delete(set.values().next().value);
    if (!ctx.seen) return;
    unsaved.add(name);
    if (saveTimer) return;
    saveTimer = setTimeout(() => {
      saveTimer = null;
      for (const n of unsaved) Promise.resolve(ctx.seen.put(seenId(n), [...seenOf(n)])).catch(() => {});
      unsaved.clear();
    }, 0);
  }
  if (ctx.seen)
    s.queue(async () => {
      const entries = (await ctx.seen.load()) || [];
      const prefix = seenId("");
      for (const [id, list] of entries)
        if (typeof id === "string" && id.startsWith(prefix) && Array.isArray(list))
          for (const d of list) if (typeof d === "string") seenOf(id.slice(prefix.length)).add(d);
    });

  function records(name) {
    const raw = s.raw[name] || {};
    const reveal = (rec, writer, stored) => {
      if (typeof rec.e !== "string") return rec.v;
      const text = raw[stored];
      return s.plain.has(text) ? s.plain.get(text) : undefined;
    };
    const mine = seen.get(name);
    const vouched = mine ? (stored, text) => mine.has(R.recordDigest(stored, text)) : undefined;
    const list = R.view(s.manifest, owner, name, raw, s.claims[name] || {}, pub, reveal, vouched);
    for (const r of list) {
      if (!R.isPub(r.author) || R.roleOf(s.manifest, owner, r.author) !== "member") continue;
      const stored = R.gunKey(r.key, r.author, owner);
      if (typeof raw[stored] === "string") remember(name, R.recordDigest(stored, raw[stored]));
    }
    if (!isOwner && s.manifest.collections[name].read === "private")
      for (const r of list) if (r.author !== "owner" && r.author !== pub && !r.author.startsWith("visitor:")) r.author = "visitor";
    return list;
  }
  s.records = records;

  async function needManifest(missing) {
    await ctx.pairReady;
    if (!s.manifest) await s.waitFor(() => s.manifest || s.error, MANIFEST_WAIT);
    if (!s.manifest) fail(s.error || missing);
    await s.work;
  }

  s.list = async (args = {}) => {
    await needManifest("This page shares nothing yet, or the server cannot be reached.");
    if (args && args.since === s.seq) return { seq: s.seq, unchanged: true };
    const m = s.manifest;
    const collections = {};
    for (const [name, rules] of Object.entries(m.collections))
      collections[name] = { write: rules.write, read: rules.read, perVisitor: rules.perVisitor, max: rules.max, records: records(name) };
    return {
      seq: s.seq,
      open: m.open,
      role: role(),
      locked: lockedByCode() && !s.pageKey,
      synced: ctx.pending() === 0,
      collections,
    };
  };

  // ---- writing ----

  async function seal(name, value) {
    const m = s.manifest;
    const rules = m.collections[name];
    if (rules.read === "private") {
      const epub = ownerEpub();
      if (!epub) fail("The page is missing its owner's key; publish it again.");
      return { e: await sealWith(SEA, value, await SEA.secret(epub, pair)), ek: pair.epub };
    }
    if (rules.read === "members") {
      // Sealed with the ring or not written at all: never with the page key, never in the open.
      const g = topGeneration(s.ring);
      if (!g) fail("You are not a member of this app's data.");
      return { e: await sealWith(SEA, value, s.ring[g]), g };
    }
    if (lockedByCode()) {
      if (!s.pageKey) fail("This page needs its access code.");
      return { e: await sealWith(SEA, value, s.pageKey) };
    }
    return { v: value === undefined ? null : value };
  }

  /** Writes one record (null removes it): into the local copy at once, then to the relay; undone when refused. */
  async function write(name, key, record, value) {
    const stored = R.gunKey(key, pub, owner);
    const text = record ? R.encodeRecord(record) : null;
    const who = role();
    if (text !== null && R.utf8Length(text) > R.valueLimit(who) + R.LIMITS.envelope) fail("That is too much to send at once.");
    let cert = null;
    if (who !== "owner") {
      if (Object.hasOwn(s.manifest.members, pub)) await s.waitFor(() => typeof s.certs[`mcert:${pub}`] === "string", CERT_WAIT);
      // A closed page's removal certificate takes out an answer it kept; writing anything needs the others.
      cert = s.certs[`mcert:${pub}`] || s.certs.cert || (text === null && s.certs.rcert) || null;
      if (!cert) fail("This page is not taking answers.");
    }
    const raw = (s.raw[name] ||= {});
    const had = Object.hasOwn(raw, stored);
    const before = raw[stored];
    raw[stored] = text;
    if (text !== null && typeof record.e === "string") s.plain.set(text, value);
    if (s.refused[name]) delete s.refused[name][stored];
    changed();
    try {
      return await ctx.send(R.souls.collection(owner, uid, name), stored, text, cert);
    } catch (e) {
      (s.refused[name] ||= {})[stored] = text;
      if (had) raw[stored] = before;
      else delete raw[stored];
      changed();
      throw e;
    }
  }
  s.write = write;

  function ownLive(name) {
    const epoch = s.manifest.epochs[name] || 0;
    let n = 0;
    for (const [stored, text] of Object.entries(s.raw[name] || {})) {
      const split = R.splitKey(stored, owner);
      const rec = split && split.writer === pub ? R.decodeRecord(text) : null;
      if (rec && rec.epoch === epoch) n++;
    }
    return n;
  }

  function room(name) {
    const rules = s.manifest.collections[name];
    const full = `${R.q(name)} is full.`;
    const who = role();
    if (who === "owner") {
      if (records(name).length >= rules.max) fail(full);
      return;
    }
    if (!R.mayWrite(rules, who, s.manifest.open)) {
      if (who === "viewer") fail("You can only look at this app's data.");
      if (who === "member" || s.manifest.open) fail("Only the owner can change this.");
      fail("This page is not taking answers now.");
    }
    if (ownLive(name) >= rules.perVisitor) fail(`You can send up to ${rules.perVisitor} here.`);
    if (records(name).length >= rules.max) fail(full);
  }

  const ownText = (name, key) => {
    const raw = s.raw[name] || {};
    const text = raw[R.gunKey(key, pub, owner)];
    return typeof text === "string" ? R.decodeRecord(text) : null;
  };

  function checkedKey(key) {
    const bad = R.checkKey(key);
    if (bad) fail(bad);
    return key;
  }

  async function writeValue(name, key, value, fields) {
    const sealed = await seal(name, value);
    const now = Date.now();
    const earlier = ownText(name, key);
    const record = {
      at: fields.keepAt && earlier ? earlier.at : now,
      updated: now,
      epoch: s.manifest.epochs[name] || 0,
      ...sealed,
      claim: !!fields.claim,
    };
    return write(name, key, record, value);
  }

  async function claim(name, key, value) {
    checkedKey(key);
    if (isOwner) {
      const { synced } = await writeValue(name, key, value, { keepAt: true });
      return { ok: true, key, seq: s.seq, synced };
    }
    if (!arbiter) fail("Claims need the Brelin server, which this copy has no address for.");
    const claims = s.claims[name] || {};
    const shown = records(name).find((r) => r.key === key);
    if (R.takenBy(claims, key, pub) || (shown && !shown.mine)) return { ok: false, taken: true };
    if (!ownText(name, key)) room(name);
    await writeValue(name, key, value, { keepAt: true, claim: true });
    const decided = await s.waitFor(() => !!(s.claims[name] || {})[key], CLAIM_WAIT);
    if (!decided) fail("The Brelin server did not answer; try again in a moment.");
    if (s.claims[name][key].w === pub) return { ok: true, key, seq: s.seq };
    await write(name, key, null).catch(() => {});
    return { ok: false, taken: true };
  }

  async function remove(name, key) {
    checkedKey(key);
    const raw = s.raw[name] || {};
    if (isOwner) {
      const gone = Object.keys(raw).filter((stored) => {
        const split = R.splitKey(stored, owner);
        return split && split.key === key && typeof raw[stored] === "string";
      });
      const sends = gone.map((stored) => {
        const split = R.splitKey(stored, owner);
        return split.writer === owner ? write(name, key, null) : removeStored(name, stored);
      });
      await Promise.all(sends);
      return { ok: true, key, removed: gone.length > 0, seq: s.seq };
    }
    if (typeof raw[R.gunKey(key, pub, owner)] !== "string") return { ok: true, key, removed: false };
    await write(name, key, null);
    return { ok: true, key, removed: true, seq: s.seq };
  }

  /** The owner takes out someone else's record (stored under their key). */
  async function removeStored(name, stored) {
    const raw = s.raw[name];
    const before = raw[stored];
    raw[stored] = null;
    changed();
    try {
      return await ctx.send(R.souls.collection(owner, uid, name), stored, null, null);
    } catch (e) {
      raw[stored] = before;
      changed();
      throw e;
    }
  }

  /**
   * Before the owner publishes the manifest `next`: every visitor's answer on view stays hers when `next`
   * closes the page, named by its digest in `next.kept`, so every participant's view keeps it (still sealed to
   * her, removable by her, counted in her limit) and nothing she or anyone sends later. Every other record on
   * view whose writer may not write it under `next` (a member removed or made a viewer, a collection made the
   * owner's) is written again as the owner's, marked as moved in from its writer, and the original is taken
   * out. Every participant's view drops what such a writer still sends; what they wrote while allowed stays.
   */
  s.moveIn = async (next) => {
    // A space opened a moment ago may still be receiving its records: give an empty collection a short while
    // to fill, so that what arrives just after the change is not what gets dropped.
    const names = Object.keys(s.manifest.collections);
    if (ctx.relays.length) await s.waitFor(() => names.every((name) => Object.keys(s.raw[name] || {}).length > 0), MOVE_WAIT);
    const moves = [];
    const kept = {};
    for (const name of Object.keys(s.manifest.collections)) {
      const rules = next.collections[name];
      if (!rules) continue;
      const raw = s.raw[name] || {};
      const closing = !next.open && rules.write === "visitors";
      if (closing) kept[name] = [];
      for (const item of records(name)) {
        const writer = item.author;
        if (!R.isPub(writer)) continue;
        const stored = R.gunKey(item.key, writer, owner);
        const text = raw[stored];
        const role = R.roleOf(next, owner, writer);
        if (closing && role === "visitor" && typeof text === "string") {
          kept[name].push(R.recordDigest(stored, text));
          continue;
        }
        if (R.mayWrite(rules, role, next.open)) continue;
        const rec = R.decodeRecord(text);
        if (!rec) continue;
        const copy = { ...rec, claim: false, moved: writer.slice(0, 64) };
        moves.push(write(name, item.key, copy, s.plain.get(text)).then(() => removeStored(name, stored)));
      }
    }
    if (next.open) delete next.kept;
    else next.kept = kept;
    await Promise.all(moves);
    await Promise.all(withheld(next).map(([name, stored]) => removeStored(name, stored)));
  };

  /**
   * The records nobody shows now because their writer may not write there, whose writer may under `next`
   * (the page reopened, a member added again, a viewer removed): they were sent while that was not allowed,
   * since what was allowed was moved in when it stopped being, so the owner takes them out before `next`.
   * Visitors' records of a page closed before closing moved them in (no `closedAt`) cannot be told apart
   * from answers given while it was open, their times being the writers' own, so those show again.
   */
  function withheld(next) {
    const now = s.manifest;
    const before = now.open === false && now.closedAt === undefined;
    const out = [];
    for (const [name, rules] of Object.entries(now.collections)) {
      const after = next.collections[name];
      if (!after) continue;
      for (const [stored, text] of Object.entries(s.raw[name] || {})) {
        const split = typeof text === "string" ? R.splitKey(stored, owner) : null;
        if (!split || split.writer === owner) continue;
        const [was, will] = [R.roleOf(now, owner, split.writer), R.roleOf(next, owner, split.writer)];
        if (R.counts(now, owner, name, { writer: split.writer, stored, text }) || !R.mayWrite(after, will, next.open)) continue;
        if (before && rules.write === "visitors" && was === "visitor" && will === "visitor") continue;
        out.push([name, stored]);
      }
    }
    return out;
  }

  s.op = async (args = {}) => {
    await needManifest("The server cannot be reached.");
    const name = args.collection;
    if (typeof name !== "string" || !Object.hasOwn(s.manifest.collections, name))
      fail(`This page has no shared collection ${R.q(name)}.`);
    switch (args.op) {
      case "add": {
        room(name);
        const key = randomHex(6);
        const { synced } = await writeValue(name, key, args.value, {});
        return { ok: true, key, seq: s.seq, synced };
      }
      case "put": {
        if (!isOwner) fail("Only the owner can put records.");
        const key = checkedKey(args.key);
        if (!ownText(name, key)) room(name);
        const { synced } = await writeValue(name, key, args.value, { keepAt: true });
        return { ok: true, key, seq: s.seq, synced };
      }
      case "claim":
        return claim(name, args.key, args.value);
      case "remove":
        return remove(name, args.key);
      case "clear": {
        if (!isOwner) fail("Only the owner can clear a collection.");
        const m = s.manifest;
        await s.publishManifest({ ...m, epochs: { ...m.epochs, [name]: (m.epochs[name] || 0) + 1 } });
        const raw = s.raw[name] || {};
        const soul = R.souls.collection(owner, uid, name);
        for (const stored of Object.keys(raw)) {
          if (typeof raw[stored] !== "string") continue;
          raw[stored] = null;
          ctx.send(soul, stored, null, null).catch(() => {});
        }
        changed();
        return { ok: true, key: null, seq: s.seq };
      }
      default:
        fail(`Unknown change: ${args.op}`);
    }
  };

  s.close = () => {
    if (s.closed) return;
    s.closed = true;
    for (const chain of s.chains)
      try {
        chain.off();
      } catch {}
    for (const w of [...s.waiters]) w();
    ctx.spaces.delete(`${owner}/${uid}`);
  };

  Object.assign(s, ownerOperations(ctx, s));
  return s;
}
