// The rules of shared data: which graph places belong to a space, how a record is stored and under which key,
// who may write where, how many records count and which claim wins. Every participant (this page, a visitor's
// browser, the relay) works out the same view from the same graph with these functions, so nobody has to
// trust anyone else's filtering. Pure and synchronous; no imports, so a published page's data host and the
// relay load the same file.

export const LIMITS = Object.freeze({
  collections: 10,
  perVisitor: 10,
  perVisitorMost: 100,
  perMemberMost: 2000,
  records: 500,
  recordsMost: 2000,
  visitorValue: 4096,
  ownerValue: 65536,
  key: 100,
  name: 40,
  envelope: 2048,
});

const PUB = /^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$/;
const UID = /^[A-Za-z0-9_-]{1,64}$/;
const NAME = /^[A-Za-z0-9_-]{1,40}$/;
// Control characters and "~", which separates a record key from its writer's key.
const KEY_BAD = /[\u0000-\u001f\u007f~]/;

const WRITES = ["owner", "visitors", "members"];
const READS = ["public", "private", "members"];

export const q = (name) => `\u201c${name}\u201d`;

export function isPub(value) {
  return typeof value === "string" && PUB.test(value);
}

export function isUid(value) {
  return typeof value === "string" && UID.test(value);
}

export function checkName(name) {
  if (typeof name === "string" && NAME.test(name)) return null;
  return `${q(name)} is not a collection name: use letters, digits, _ and - (up to 40).`;
}

function codePoints(text) {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export function checkKey(key) {
  if (typeof key === "string" && !KEY_BAD.test(key)) {
    const n = codePoints(key);
    if (n >= 1 && n <= LIMITS.key) return null;
  }
  return `A key is 1 to 100 characters, without line breaks or ${q("~")}.`;
}

/** UTF-8 size of a text without making the bytes (the view counts thousands of records). */
export function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

export function parseSoul(soul) {
  if (typeof soul !== "string" || soul[0] !== "~") return null;
  const parts = soul.slice(1).split("/");
  if (parts[1] === "apps" && isPub(parts[0]) && isUid(parts[2])) {
    const at = { owner: parts[0], uid: parts[2] };
    if (parts.length === 3) return { kind: "app", ...at };
    if (parts.length === 5 && parts[3] === "c" && checkName(parts[4]) === null)
      return { kind: "collection", ...at, name: parts[4] };
    return { kind: "other", ...at };
  }
  if (parts[1] === "claims" && parts.length === 5 && isPub(parts[0]) && isPub(parts[2]) && isUid(parts[3]))
    return { kind: "claims", arbiter: parts[0], owner: parts[2], uid: parts[3], name: parts[4] };
  return null;
}

/** The graph places of a space (`arbiter` only for the claims place). */
export const souls = {
  app: (owner, uid) => `~${owner}/apps/${uid}`,
  collection: (owner, uid, name) => `~${owner}/apps/${uid}/c/${name}`,
  claims: (arbiter, owner, uid, name) => `~${arbiter}/claims/${owner}/${uid}/${name}`,
  certPath: (uid, name) => `apps/${uid}/c/${name}`,
};

export function gunKey(key, writer, owner) {
  return writer === owner ? key : `${key}~${writer}`;
}

export function splitKey(stored, owner) {
  if (typeof stored !== "string") return null;
  const cut = stored.indexOf("~");
  if (cut < 0) return checkKey(stored) === null ? { key: stored, writer: owner } : null;
  const key = stored.slice(0, cut);
  const writer = stored.slice(cut + 1);
  if (checkKey(key) !== null || !isPub(writer) || writer === owner) return null;
  return { key, writer };
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const given = (v) => v !== undefined && v !== null;

function cut(text, most) {
  return Array.from(text).slice(0, most).join("");
}

function normalizeCollection(name, raw) {
  const bad = checkName(name);
  if (bad) return { error: bad };
  const c = isObject(raw) ? raw : {};
  const write = given(c.write) ? c.write : "visitors";
  if (!WRITES.includes(write)) return { error: `${q(name)}: write is owner, visitors or members.` };
  const read = given(c.read) ? c.read : write === "owner" ? "public" : "private";
  if (!READS.includes(read)) return { error: `${q(name)}: read is public, private or members.` };
  if (read === "members" && write === "visitors")
    return { error: `${q(name)}: visitors cannot write what only members read.` };
  const most = write === "members" && read === "members" ? LIMITS.perMemberMost : LIMITS.perVisitorMost;
  const perVisitor = given(c.perVisitor) ? c.perVisitor : LIMITS.perVisitor;
  if (!Number.isInteger(perVisitor) || perVisitor < 1 || perVisitor > most)
    return { error: `perVisitor of ${q(name)} must be 1 to ${most}.` };
  const max = given(c.max) ? c.max : LIMITS.records;
  if (!Number.isInteger(max) || max < 1 || max > LIMITS.recordsMost)
    return { error: `max of ${q(name)} must be 1 to 2000.` };
  return { rules: { write, read, perVisitor, max } };
}

export function normalizeManifest(raw) {
  if (!isObject(raw)) return { error: "The page has no shared data." };
  const declared = given(raw.collections) ? raw.collections : {};
  const names = isObject(declared) ? Object.keys(declared) : [];
  if (names.length === 0) return { error: "The brelin-shared block names no collections." };
  if (names.length > LIMITS.collections) return { error: "A page can have up to 10 shared collections." };
  const collections = {};
  for (const name of names) {
    const one = normalizeCollection(name, declared[name]);
    if (one.error) return { error: one.error };
    collections[name] = one.rules;
  }
  const epochs = {};
  const rawEpochs = isObject(raw.epochs) ? raw.epochs : {};
  for (const name of names) epochs[name] = Number.isInteger(rawEpochs[name]) ? rawEpochs[name] : 0;
  const members = {};
  if (isObject(raw.members)) {
    for (const [key, m] of Object.entries(raw.members)) {
      if (!isPub(key) || !isObject(m) || (m.role !== "member" && m.role !== "viewer")) continue;
      const entry = { role: m.role, name: typeof m.name === "string" ? cut(m.name, 80) : "" };
      if (typeof m.epub === "string") entry.epub = m.epub;
      members[key] = entry;
    }
  }
  const manifest = { v: 1, collections, open: raw.open !== false, epochs, members };
  if (!manifest.open && Number.isFinite(raw.closedAt)) manifest.closedAt = raw.closedAt;
  if (!manifest.open && isObject(raw.kept)) {
    const kept = {};
    for (const name of names) {
      const list = raw.kept[name];
      if (Array.isArray(list) && collections[name].write === "visitors")
        kept[name] = list.filter((d) => typeof d === "string" && DIGEST.test(d)).slice(0, LIMITS.recordsMost);
    }
    manifest.kept = kept;
  }
  if (typeof raw.ownerEpub === "string") manifest.ownerEpub = raw.ownerEpub;
  manifest.groupKeys = isObject(raw.groupKeys) ? raw.groupKeys : null;
  manifest.locked = isObject(raw.locked) ? raw.locked : null;
  return { manifest };
}

export function roleOf(manifest, owner, key) {
  if (key === owner) return "owner";
  const m = manifest && manifest.members && Object.hasOwn(manifest.members, key) ? manifest.members[key] : null;
  return m ? m.role : "visitor";
}

export function mayWrite(rules, role, open) {
  if (role === "owner") return true;
  if (role === "member") return rules.write !== "owner";
  if (role === "visitor") return rules.write === "visitors" && open === true;
  return false;
}

export function valueLimit(role) {
  return role === "owner" ? LIMITS.ownerValue : LIMITS.visitorValue;
}

export function encodeRecord(r) {
  const out = { at: r.at };
  if (given(r.updated)) out.u = r.updated;
  out.ep = r.epoch;
  if (typeof r.e === "string") {
    out.e = r.e;
    if (typeof r.ek === "string") out.ek = r.ek;
    if (Number.isInteger(r.g) && r.g > 0) out.g = r.g;
  } else {
    out.v = r.v === undefined ? null : r.v;
  }
  if (r.claim) out.cl = 1;
  if (typeof r.moved === "string") out.mv = r.moved.slice(0, 64);
  return JSON.stringify(out);
}

export function decodeRecord(text) {
  if (typeof text !== "string") return null;
  let o;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(o) || !Number.isFinite(o.at) || !Number.isInteger(o.ep)) return null;
  const r = { at: o.at, updated: Number.isFinite(o.u) ? o.u : o.at, epoch: o.ep };
  if (typeof o.e === "string") {
    r.e = o.e;
    if (typeof o.ek === "string") r.ek = o.ek;
    r.g = Number.isInteger(o.g) && o.g > 0 ? o.g : 0;
  } else {
    r.v = o.v === undefined ? null : o.v;
  }
  r.claim = o.cl === 1;
  if (typeof o.mv === "string" && o.mv.length <= 64) r.moved = o.mv;
  return r;
}

export function encodeClaim(winner, at) {
  return JSON.stringify({ w: winner, at });
}

export function decodeClaim(text) {
  if (typeof text !== "string") return null;
  try {
    const o = JSON.parse(text);
    return isObject(o) && isPub(o.w) ? { w: o.w, at: o.at } : null;
  } catch {
    return null;
  }
}

export function takenBy(claims, key, asker) {
  const d = claims && Object.hasOwn(claims, key) ? claims[key] : null;
  return d && d.w !== asker ? d.w : null;
}

// Every list views every record again; a stored text decodes once and a stored key splits once. What is
// kept is frozen and shared.
const decodedTexts = new Map();
const DECODED_MOST = 50000;

function decodeKept(text) {
  let rec = decodedTexts.get(text);
  if (rec === undefined) {
    rec = decodeRecord(text);
    if (rec) Object.freeze(rec);
    if (decodedTexts.size >= DECODED_MOST) decodedTexts.clear();
    decodedTexts.set(text, rec);
  }
  return rec;
}

const splitKeys = new Map();

function splitKept(stored, owner) {
  const id = `${owner}\u0000${stored}`;
  let split = splitKeys.get(id);
  if (split === undefined) {
    split = splitKey(stored, owner);
    if (split) Object.freeze(split);
    if (splitKeys.size >= DECODED_MOST) splitKeys.clear();
    splitKeys.set(id, split);
  }
  return split;
}

/** The current epoch's live records of a collection, decoded: [{stored, key, writer, rec, text}]. */
function liveRecords(manifest, owner, name, stored) {
  const epoch = manifest.epochs[name] || 0;
  const out = [];
  for (const s of Object.keys(stored || {})) {
    const text = stored[s];
    if (typeof text !== "string") continue;
    const split = splitKept(s, owner);
    if (!split) continue;
    const rec = decodeKept(text);
    if (!rec || rec.epoch !== epoch) continue;
    out.push({ stored: s, key: split.key, writer: split.writer, rec, text });
  }
  return out;
}

const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// ---- record digests: which answers a page held when it closed ----

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);

/** SHA-256 of a text's UTF-8 bytes, synchronously (the view is synchronous and runs in every participant). */
export function sha256(text) {
  const bytes = new TextEncoder().encode(text);
  const length = ((bytes.length + 9 + 63) >> 6) << 6;
  const data = new Uint8Array(length);
  data.set(bytes);
  data[bytes.length] = 0x80;
  const bits = bytes.length * 8;
  const view = new DataView(data.buffer);
  view.setUint32(length - 8, Math.floor(bits / 0x100000000));
  view.setUint32(length - 4, bits >>> 0);
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let at = 0; at < length; at += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(at + 4 * i);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      k = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
  const out = new Uint8Array(32);
  const outView = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) outView.setUint32(4 * i, h[i]);
  return out;
}

const DIGEST = /^[A-Za-z0-9_-]{16}$/;
const B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const digests = new Map();

/**
 * A record as stored, named in 16 characters: the first 12 bytes of the SHA-256 of its stored key and its text.
 * Another text, or the same text under another writer's key, has another digest.
 */
export function recordDigest(stored, text) {
  const id = `${stored}\n${text}`;
  let d = digests.get(id);
  if (d === undefined) {
    const bytes = sha256(id);
    d = "";
    for (let i = 0; i < 12; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      d += B64URL[n >> 18] + B64URL[(n >> 12) & 63] + B64URL[(n >> 6) & 63] + B64URL[n & 63];
    }
    if (digests.size >= DECODED_MOST) digests.clear();
    digests.set(id, d);
  }
  return d;
}

const keptSets = new WeakMap();

/** Whether a closed page's manifest names this record among the answers it held when it closed. */
function keptAtClose(manifest, name, stored, text) {
  if (manifest.open || !manifest.kept || !Array.isArray(manifest.kept[name])) return false;
  let sets = keptSets.get(manifest);
  if (!sets) keptSets.set(manifest, (sets = new Map()));
  let set = sets.get(name);
  if (!set) sets.set(name, (set = new Set(manifest.kept[name])));
  return set.has(recordDigest(stored, text));
}

/**
 * Whether a record counts in the view: the owner's; or its writer may write there in their role now; or it is
 * a visitor's answer that the closed page held when it closed (so it stays hers: sealed to her, removable by
 * her, counted in her limit); or `vouched(stored, text)` says this participant saw it count while its writer
 * was allowed (a group member who left). Anything else such a writer sends later counts nowhere.
 */
export function counts(manifest, owner, name, r, vouched) {
  if (r.writer === owner) return true;
  const rules = manifest.collections[name];
  const role = roleOf(manifest, owner, r.writer);
  if (mayWrite(rules, role, manifest.open)) return true;
  if (role === "visitor" && rules.write === "visitors" && keptAtClose(manifest, name, r.stored, r.text)) return true;
  return !!vouched && vouched(r.stored, r.text);
}

export function checkWrite(manifest, owner, name, stored, value, signer, existing) {
  const rules = manifest && Object.hasOwn(manifest.collections, name) ? manifest.collections[name] : null;
  if (!rules) return `This page has no shared collection ${q(name)}.`;
  const split = splitKey(stored, owner);
  if (!split) return "That is not a record key.";
  if (value === null && signer === owner) return null;
  if (split.writer !== signer) return "A record must be written by the person its key names.";
  if (value === null) return null;
  const role = roleOf(manifest, owner, signer);
  if (!mayWrite(rules, role, manifest.open))
    return manifest.open ? "Only the owner adds records here." : "This page is not taking answers now.";
  if (typeof value !== "string") return "A record is stored as text.";
  if (utf8Length(value) > valueLimit(role) + LIMITS.envelope) return "That record is too large.";
  const rec = decodeRecord(value);
  if (!rec) return "That is not a record.";
  if (rec.epoch !== (manifest.epochs[name] || 0)) return "That record belongs to data that was cleared.";
  if (role === "owner") return null;
  const live = liveRecords(manifest, owner, name, existing);
  if (live.some((r) => r.stored === stored)) return null;
  const mine = live.filter((r) => r.writer === signer).length;
  if (mine >= rules.perVisitor) return `You can send up to ${rules.perVisitor} here.`;
  if (live.length >= rules.max) return `${q(name)} is full.`;
  return null;
}

export function view(manifest, owner, name, stored, claims, viewer, reveal, vouched) {
  const rules = manifest && Object.hasOwn(manifest.collections, name) ? manifest.collections[name] : null;
  if (!rules) return [];
  // Only what counts (`counts`): a certificate someone still holds (a removed member's, the visitors' one on a
  // closed page, a viewer's copy of the visitors' one) adds nothing anyone sees. What such a writer wrote while
  // allowed stays: a closed page's answers by the digests its manifest keeps, a removed page member's through
  // the owner, who moves it in before the change, a group member's who left as this participant saw it.
  const live = liveRecords(manifest, owner, name, stored).filter(
    (r) =>
      counts(manifest, owner, name, r, vouched) &&
      utf8Length(r.text) <= valueLimit(r.writer === owner ? "owner" : "visitor") + LIMITS.envelope,
  );
  live.sort((a, b) => a.rec.at - b.rec.at || byCodeUnits(a.stored, b.stored));
  const perWriter = new Map();
  let others = 0;
  const byKey = new Map();
  for (const r of live) {
    if (r.writer !== owner) {
      const n = perWriter.get(r.writer) || 0;
      if (n >= rules.perVisitor || others >= rules.max) continue;
      perWriter.set(r.writer, n + 1);
      others++;
    }
    const list = byKey.get(r.key);
    if (list) list.push(r);
    else byKey.set(r.key, [r]);
  }
  const out = [];
  for (const [key, list] of byKey) {
    let chosen = list.find((r) => r.writer === owner);
    if (!chosen) {
      if (list.some((r) => r.rec.claim)) {
        const d = claims && Object.hasOwn(claims, key) ? claims[key] : null;
        chosen = d ? list.find((r) => r.rec.claim && r.writer === d.w) : undefined;
      } else chosen = list[0];
    }
    if (!chosen) continue;
    const rec = chosen.rec;
    const item = {
      key,
      mine: chosen.writer === viewer && rec.moved === undefined,
      at: rec.at,
      updated: rec.updated,
      author:
        rec.moved !== undefined ? `visitor:${rec.moved}` : chosen.writer === owner ? "owner" : chosen.writer,
    };
    const value = reveal ? reveal(rec, chosen.writer, chosen.stored) : rec.v;
    if (value !== undefined) item.value = value;
    out.push(item);
  }
  out.sort((a, b) => a.at - b.at || byCodeUnits(a.key, b.key));
  return out;
}
