import { test } from "node:test";
import assert from "node:assert/strict";
import "./page-globals.mjs";

const { addedText, isZip, storeZipWith, ZIP_LIMIT } = await import("../js/commands/file-adding.js");

test("addedText names the counts that are not zero", () => {
  const cases = [
    [{ added: 0, duplicates: 0, failed: [] }, ""],
    [{ added: 2, duplicates: 0, failed: [] }, "2 added"],
    [{ added: 0, duplicates: 1, failed: [] }, "1 already stored"],
    [{ added: 0, duplicates: 0, failed: ["a.txt: Bad."] }, "1 failed: a.txt: Bad."],
    [{ added: 3, duplicates: 1, failed: ["a: x", "b/c.png: y"] }, "3 added, 1 already stored, 2 failed: a: x; b/c.png: y"],
  ];
  for (const [report, text] of cases) assert.equal(addedText(report), text);
});

test("isZip goes by the name's ending in any letter case", () => {
  const cases = [
    ["Holiday.zip", true],
    ["HOLIDAY.ZIP", true],
    [".zip", true],
    ["zip", false],
    ["a.zip.txt", false],
    ["a.gz", false],
  ];
  for (const [name, zip] of cases) assert.equal(isZip({ name }), zip, name);
});

function fakeFile(name, size, bytes = new Uint8Array([80, 75, 5, 6])) {
  let reads = 0;
  return {
    name,
    size,
    get reads() {
      return reads;
    },
    async arrayBuffer() {
      reads++;
      return bytes.buffer;
    },
  };
}

test("storeZip sends the bytes with the name and the folder, and answers the zip's report", async () => {
  const sent = [];
  const report = { added: 2, duplicates: 0, failed: [], skipped: 1, folder: 7 };
  const send = async (command, bytes, headers) => {
    sent.push({ command, bytes: [...bytes], headers });
    return report;
  };
  assert.deepEqual(await storeZipWith(send, fakeFile("Ferien & Meer.zip", 4), 12), report);
  assert.deepEqual(await storeZipWith(send, fakeFile("a.zip", 4), null), report);
  assert.deepEqual(await storeZipWith(send, fakeFile("b.zip", 4), 0), report);
  assert.deepEqual(sent, [
    { command: "vfile_drop_zip", bytes: [80, 75, 5, 6], headers: { "x-name": "Ferien%20%26%20Meer.zip", "x-folder": "12" } },
    { command: "vfile_drop_zip", bytes: [80, 75, 5, 6], headers: { "x-name": "a.zip" } },
    { command: "vfile_drop_zip", bytes: [80, 75, 5, 6], headers: { "x-name": "b.zip", "x-folder": "0" } },
  ]);
});

test("storeZip refuses a zip above 1024 MiB without reading it", async () => {
  let calls = 0;
  const send = async () => {
    calls++;
    return {};
  };
  const big = fakeFile("big.zip", ZIP_LIMIT + 1);
  await assert.rejects(storeZipWith(send, big, null), (e) => e === "File is too large; the limit is 1024 MB.");
  assert.equal(big.reads, 0);
  assert.equal(calls, 0);
  const edge = fakeFile("edge.zip", ZIP_LIMIT);
  await storeZipWith(send, edge, null);
  assert.equal(calls, 1);
});

test("a failure of the back end reaches the caller", async () => {
  const send = async () => {
    throw "This is not a zip file, or it is damaged.";
  };
  await assert.rejects(storeZipWith(send, fakeFile("x.zip", 4), null), (e) => e === "This is not a zip file, or it is damaged.");
});
