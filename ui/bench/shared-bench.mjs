// Speed of shared data: the rules' view over 2,000 records, a `list` that finds nothing changed, and a write
// acknowledged by a GUN relay on loopback. Prints a table of medians; `--quick` runs each once (the CI smoke
// run). The last two need gun from the page tests' npm folder (BRELIN_UI_NPM) and are left out without it.
import { performance } from "node:perf_hooks";
import { encodeRecord, normalizeManifest, view } from "../js/data/shared-rules.js";
import { host, pair, startRelay, unavailable } from "../tests/data/gun-kit.mjs";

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
  // The relay acknowledges a write once its disk store wrote it; GUN's store gathers writes for 250 ms by
  // default, which a relay can shorten. Both are measured.
  const relay = await startRelay();
  const o = await pair();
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
  const write = (s) => async () => {
    const t = performance.now();
    const answer = await s.op({ op: "add", collection: "notes", value: { t } });
    if (!answer.synced) throw new Error("the relay did not acknowledge the write");
    return performance.now() - t;
  };
  await measure("write acknowledged, relay store's 250 ms gathering", 200, write(space));
  h.close();
  await relay.stop();
  const quickRelay = await startRelay({ until: 10 });
  const h2 = host(o, quickRelay);
  const space2 = h2.space(o.pub, "bench");
  await space2.publish({ collections: { notes: { write: "owner", max: 2000 } } });
  await measure("write acknowledged, relay store's 10 ms gathering", 200, write(space2));
  h2.close();
  await quickRelay.stop();
}

console.table(rows);
process.exit(0);
