// The page's confirmation is asynchronous (it asks the back end's native dialog): a caller that does not await
// it would take the promise, which is always truthy, for a yes. Every call site in the page awaits it.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function sources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!["tests", "node_modules", "bench", "vendor"].includes(entry.name)) out.push(...sources(full));
    } else if (entry.name.endsWith(".js")) {
      out.push(full);
    }
  }
  return out;
}

/** Calls of confirm(…) that are not awaited, as "file:line". */
export function unawaitedConfirms(text, name) {
  const bad = [];
  const call = /(^|[^\w.$])(?:window\.)?confirm\s*\(/g;
  for (const m of text.matchAll(call)) {
    const before = text.slice(0, m.index + m[1].length);
    // The definition itself ("window.confirm = async (message) =>") is not a call.
    if (/window\.confirm\s*=\s*async\s*$/.test(text.slice(0, m.index + m[0].length - 1))) continue;
    if (/\bawait\s*\(?\s*!?\s*\(?\s*$/.test(before)) continue;
    bad.push(`${name}:${before.split("\n").length}`);
  }
  return bad;
}

test("every confirm call site in the page awaits it", () => {
  const files = sources(UI);
  assert.ok(files.length > 20);
  let sites = 0;
  const bad = [];
  for (const file of files) {
    const text = fs.readFileSync(file, "utf8");
    sites += (text.match(/confirm\s*\(/g) || []).length;
    bad.push(...unawaitedConfirms(text, path.relative(UI, file)));
  }
  assert.ok(sites >= 1, "the walk finds the call sites");
  assert.deepEqual(bad, []);
});

test("the walk catches a call that is not awaited", () => {
  const cases = [
    ["if (confirm('x')) go();", 1],
    ["const ok = window.confirm(text);", 1],
    ["if (!(await window.confirm(L('a')))) return;", 0],
    ["const ok = await confirm(text);", 0],
    ["window.confirm = async (message) => {", 0],
    ["confirmEmailCard(); myconfirm(1); x.confirm(2);", 0],
  ];
  for (const [code, n] of cases) assert.equal(unawaitedConfirms(code, "t").length, n, code);
});
