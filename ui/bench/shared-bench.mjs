// Speed of shared data: the rules' view over 2,000 records, a `list` that finds nothing changed, and a write
// acknowledged by a GUN relay on loopback (and, for comparison, by one at GUN's default disk gathering). Prints
// a table of medians; `--quick` runs each once (the CI smoke run). The relay rows need gun from the page tests'
// npm folder (BRELIN_UI_NPM) and are left out without it.
import { performance } from "node:perf_hooks";
import { encodeRecord, normalizeManifest, view } from "../js/data/shared-rules.js";
import { RELAY_GATHER_MS, host, pair, startRelay, unavailable } from "../tests/data/gun-kit.mjs";

const quick = process.argv.includes("--quick");
const rounds = quick ? 1 : 15;
const rows = [];
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(name, target, fn) {
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await fn());
  rows.push({ name, median_ms: +median(times).toFixed(2), target_ms: target });
}

// 20 writers with 100 records each: the most one collection may count.
{
  const owner = `${"o".repeat(43)}.${"o".repeat(43)}`;
  const manifest = normalizeManifest({ collections: { c: { perVisitor: 100, max: 2000 } } }).manifest;
  const stored = {};
  for (let w = 0; w < 20; w++) {
    const writer = `${String(w).padStart(43, "w")}.${"x".repeat(43)}`;
    for (let i = 0; i < 100; i++)
      stored[`r${w}-${i}~${writer}`] = encodeRecord({ at: 1_700_000_000_000 + w * 1000 + i, epoch: 0, v: { text: "a record of some length", n: i } });
  }
  await measure("view, 2,000 records", 10, () => {
    const t = performance.now();
    const out = view(manifest, owner, "c", stored, {}, owner);
    if (out.length !== 2000) throw new Error(`view kept ${out.length}`);
    return performance.now() - t;
  });
}

if (unavailable) {
  console.log(`(list and write left out: ${unavailable})`);
} else {
  const o = await pair();
  const write = (s) => async () => {
    const t = performance.now();
    const answer = await s.op({ op: "add", collection: "notes", value: { t } });
    if (!answer.synced) throw new Error("the relay did not acknowledge the write");
    return performance.now() - t;
  };
  // The relay as the tests run it: it acknowledges a write once its disk store has written it.
  const relay = await startRelay();
  const h = host(o, relay);
  const space = h.space(o.pub, "bench");
  await space.publish({ collections: { notes: { write: "owner", max: 2000 } } });
  for (let i = 0; i < (quick ? 20 : 200); i++) await space.op({ op: "put", collection: "notes", key: `n${i}`, value: { i } });
  const { seq } = await space.list({});
  await measure("list, unchanged", 1, async () => {
    const t = performance.now();
    const answer = await space.list({ since: seq });
    if (!answer.unchanged) throw new Error("the space changed");
    return performance.now() - t;
  });
  await measure(`write acknowledged by the loopback relay (store gathers ${RELAY_GATHER_MS} ms)`, 200, write(space));
  h.close();
  await relay.stop();
  // For comparison, no target: GUN's default store gathers 250 ms before it writes, and so before any relay
  // acknowledges; that wait is the relay's setting, not the page's.
  const slowRelay = await startRelay({ until: 250 });
  const h2 = host(o, slowRelay);
  const space2 = h2.space(o.pub, "bench");
  await space2.publish({ collections: { notes: { write: "owner", max: 2000 } } });
  await measure("write acknowledged, relay store at GUN's default 250 ms", null, write(space2));
  h2.close();
  await slowRelay.stop();
}

console.table(rows);
process.exit(0);
