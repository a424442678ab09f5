// The owner's side of a shared-data space: the rules and who may write (the manifest and the certificates in
// the app root), the members with the key ring that seals members-only records, and the optional access code
// with the page key. Only the owner writes any of it; everyone else reads it through the host.
import * as R from "./shared-rules.js";
import { openWith as open, randomBase64 as randomKey, sealWith as seal, topGeneration as top } from "./space-keys.js";

const fail = (message) => {
  throw new Error(message);
};

const PUBLISH_WAIT = 1500;
const SETTINGS_WAIT = 3000;

const clone = (m) => JSON.parse(JSON.stringify(m));

/** The owner's operations of space `s`, given the host's context. */
export function ownerOperations(ctx, s) {
  const { SEA, pair, pub, send } = ctx;
  const isOwner = pub === s.owner;
  const rootSoul = R.souls.app(s.owner, s.uid);
  const ownSecret = () => SEA.secret(pair.epub, pair);
  const withRelays = (ms) => (ctx.relays.length ? ms : 0);

  async function waitManifest(ms) {
    await ctx.pairReady;
    if (!s.manifest && withRelays(ms)) await s.waitFor(() => s.manifest, ms);
    await s.work;
    return s.manifest;
  }

  // When the page closes, after its visitors' answers were kept (or, by an earlier version, moved in); a page
  // closed before either was done keeps having none (what its visitors sent cannot be told apart, see
  // `withheld`).
  function closedAt(m) {
    const prev = s.manifest;
    if (m.open !== false) return undefined;
    return prev && prev.open === false ? prev.closedAt : Date.now();
  }

  async function publishManifest(m) {
    const n = R.normalizeManifest({ ...m, closedAt: closedAt(m) });
    if (n.error) fail(n.error);
    const text = JSON.stringify(n.manifest);
    s.manifest = n.manifest;
    s.manifestText = text;
    s.error = null;
    s.watchCollections();
    s.changed();
    return send(rootSoul, "manifest", text, null);
  }
  s.publishManifest = publishManifest;

  // The certificate policy of every collection of `m` whose rules pass `test`: that collection's path, with the
  // writer's own key in the written key.
  const certPaths = (m, test) =>
    Object.entries(m.collections)
      .filter(([, rules]) => test(rules))
      .map(([name]) => ({ "#": R.souls.certPath(s.uid, name), "+": "*" }));

  // A new visitors' certificate while the page takes answers, none while it is closed. A certificate only gets
  // an honest write past GUN, which takes one signed by its writer without any certificate too, so an expiry
  // or block list in it would keep nobody out. What counts is the view's rule (each writer's role now, in the
  // owner-signed manifest), with the owner taking out what was sent while barred before it is allowed again.
  // While the page is closed, its answers stay their writers' (`kept` of the manifest): a certificate of its
  // own, `rcert`, lets a visitor's host take hers out, and nothing she or anyone sends with it counts.
  async function rotateVisitorsCert(m) {
    const visitors = certPaths(m, (rules) => rules.write === "visitors");
    const cert = visitors.length ? await SEA.certify("*", visitors, pair) : null;
    s.certs.cert = m.open ? cert : null;
    s.certs.rcert = m.open ? null : cert;
    await Promise.all([send(rootSoul, "cert", s.certs.cert, null), send(rootSoul, "rcert", s.certs.rcert, null)]);
  }

  // For the manifest about to be published: GUN answers the stored one until these writes arrive.
  async function writeCerts(m) {
    const sends = [rotateVisitorsCert(m)];
    const members = certPaths(m, (rules) => rules.write !== "owner");
    for (const [key, member] of Object.entries(m.members || {})) {
      const mine = member.role === "member" && members.length ? await SEA.certify(key, members, pair) : null;
      s.certs[`mcert:${key}`] = mine;
      sends.push(send(rootSoul, `mcert:${key}`, mine, null));
    }
    await Promise.all(sends);
  }

  async function sealRingFor(epub) {
    return seal(SEA, s.ring, await SEA.secret(epub, pair));
  }

  async function lock(m, code) {
    const key = s.pageKey || randomKey(32);
    const salt = randomKey(16);
    const own = await ownSecret();
    const locked = {
      salt,
      code: await seal(SEA, key, await SEA.work(code, salt)),
      owner: await seal(SEA, key, own),
      ownerCode: await seal(SEA, code, own),
      members: {},
    };
    for (const [k, member] of Object.entries(m.members || {}))
      if (typeof member.epub === "string") locked.members[k] = await seal(SEA, key, await SEA.secret(member.epub, pair));
    s.pageKey = key;
    m.locked = locked;
  }

  async function publish({ collections, open: isOpen = true, code } = {}) {
    if (!isOwner) fail("Only the owner publishes the page.");
    const prev = await waitManifest(PUBLISH_WAIT);
    const n = R.normalizeManifest({ collections, open: isOpen, epochs: prev && prev.epochs, members: prev && prev.members });
    if (n.error) fail(n.error);
    const m = n.manifest;
    m.ownerEpub = pair.epub;
    m.groupKeys = (prev && prev.groupKeys) || null;
    m.locked = (prev && prev.locked) || null;
    if (!m.groupKeys && Object.values(m.collections).some((rules) => rules.read === "members")) {
      if (!top(s.ring)) s.ring = { 1: randomKey(32) };
      m.groupKeys = { [pub]: await sealRingFor(pair.epub) };
      s.ringFrom = m.groupKeys[pub];
    }
    if (typeof code === "string" && code !== "") await lock(m, code);
    else if (code === "" && m.locked) {
      if (!s.pageKey && typeof m.locked.open === "string") s.pageKey = m.locked.open;
      if (!s.pageKey && typeof m.locked.owner === "string") {
        const key = await open(SEA, m.locked.owner, await ownSecret());
        if (typeof key === "string") s.pageKey = key;
      }
      m.locked = s.pageKey ? { open: s.pageKey } : null;
    }
    if (prev) await s.moveIn(m);
    await writeCerts(m);
    const { synced } = await publishManifest(m);
    return { synced };
  }

  async function settings() {
    if (!isOwner) fail("Only the owner can do that.");
    const m = await waitManifest(SETTINGS_WAIT);
    if (!m) return null;
    const L = m.locked;
    let code = "";
    if (L && typeof L.ownerCode === "string") {
      const got = await open(SEA, L.ownerCode, await ownSecret());
      if (typeof got === "string") code = got;
    }
    return { open: m.open, code, locked: !!(L && typeof L.code === "string") };
  }

  async function setMember({ pub: member, epub, role = "member", name = "", collections } = {}) {
    if (!isOwner) fail("Only the owner shares the data.");
    if (!R.isPub(member) || member === s.owner) fail("That is not a Brelin user's key.");
    if (role !== "member" && role !== "viewer") fail("A person's role is member or viewer.");
    if (!(await waitManifest(SETTINGS_WAIT))) {
      if (!collections) fail("This app's data has no rules yet; send the app with its data again.");
      await publish({ collections, open: false });
    }
    const m = clone(s.manifest);
    const entry = { role, name: Array.from(typeof name === "string" ? name : "").slice(0, 80).join("") };
    if (typeof epub === "string") entry.epub = epub;
    m.members[member] = entry;
    if (!top(s.ring)) s.ring = { 1: randomKey(32) };
    const keys = { ...(m.groupKeys || {}) };
    if (typeof keys[pub] !== "string") keys[pub] = await sealRingFor(pair.epub);
    if (typeof epub === "string") keys[member] = await sealRingFor(epub);
    m.groupKeys = keys;
    s.ringFrom = keys[pub];
    if (m.locked && typeof m.locked.code === "string" && s.pageKey && typeof epub === "string")
      m.locked.members = { ...(m.locked.members || {}), [member]: await seal(SEA, s.pageKey, await SEA.secret(epub, pair)) };
    await s.moveIn(m);
    await writeCerts(m);
    return publishManifest(m);
  }

  async function removeMember(member) {
    if (!isOwner) fail("Only the owner shares the data.");
    const current = await waitManifest(SETTINGS_WAIT);
    if (!current || !Object.hasOwn(current.members, member)) return undefined;
    const m = clone(current);
    delete m.members[member];
    if (top(s.ring)) {
      // A new generation: what the removed member already read stays theirs, nothing written later is.
      s.ring = { ...s.ring, [top(s.ring) + 1]: randomKey(32) };
      const keys = { [pub]: await sealRingFor(pair.epub) };
      for (const [k, rest] of Object.entries(m.members)) if (typeof rest.epub === "string") keys[k] = await sealRingFor(rest.epub);
      m.groupKeys = keys;
      s.ringFrom = keys[pub];
    } else if (m.groupKeys) delete m.groupKeys[member];
    if (m.locked && m.locked.members) delete m.locked.members[member];
    // What the member wrote stays as the owner's. They keep a copy of their certificate, so what they send
    // with it from now on is dropped by every participant's view, since they are no member any more.
    await s.moveIn(m);
    s.certs[`mcert:${member}`] = null;
    await send(rootSoul, `mcert:${member}`, null, null);
    await rotateVisitorsCert(m);
    return publishManifest(m);
  }

  async function setOpen(value) {
    if (!isOwner) fail("Only the owner can do that.");
    const m = await waitManifest(SETTINGS_WAIT);
    if (!m) fail("This app's data has no rules yet; send the app with its data again.");
    const next = { ...clone(m), open: value === true };
    await s.moveIn(next);
    await rotateVisitorsCert(next);
    return publishManifest(next);
  }

  async function members() {
    const m = await waitManifest(SETTINGS_WAIT);
    return Object.entries((m && m.members) || {}).map(([key, e]) => ({ pub: key, epub: e.epub || "", role: e.role, name: e.name || "" }));
  }

  async function enterCode(code) {
    s.code = String(code);
    s.pageKey = null;
    await s.unlock();
    s.changed();
    return !!s.pageKey;
  }

  return { publish, settings, setMember, removeMember, setOpen, members, enterCode };
}
