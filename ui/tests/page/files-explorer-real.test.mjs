// The /files explorer against the program's real back end: a zip dragged from the computer onto a folder is
// unpacked into that folder (its own top folder made once, inside it).
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

/** A zip of the given files, stored without compression. */
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of files) {
    const data = Buffer.from(text);
    const nameBytes = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc32(data), 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

describe("stored-files explorer against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  let host;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await host?.close().catch(() => {});
    await browser?.close();
  });

  test("a zip dragged onto a folder lands in it", { timeout: 60000 }, async () => {
    host = await startRealHost();
    const page = await browser.newPage();
    await page.goto(host.url);
    await skipIntro(page);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
    const trips = await page.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const made = await call("vfolder_create", { parent: null, name: "Trips" });
      const { cmdFiles } = await import("/js/commands/files.js");
      cmdFiles();
      return made.id;
    });
    await page.waitForSelector(`#card.explorer-card .ex-item[data-key="d${trips}"]`);
    const bytes = [...zip([["Holiday/a.txt", "sun"], ["Holiday/b/c.md", "# sea"]])];
    await page.evaluate(
      ({ bytes, trips }) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(bytes)], "Holiday.zip", { type: "application/zip" }));
        const el = document.querySelector(`#card .ex-item[data-key="d${trips}"]`);
        el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      },
      { bytes, trips },
    );
    await page.waitForFunction(() => document.querySelector("#card .ex-note")?.textContent === "2 added");
    const tree = await page.evaluate(async (trips) => {
      const { call } = await import("/js/core/api.js");
      const all = await call("vfiles_browse", { folder: null, query: "", limit: 100, offset: 0 });
      const holiday = all.folders.find((f) => f.name === "Holiday");
      const inside = await call("vfiles_browse", { folder: holiday.id, query: "", limit: 100, offset: 0 });
      const b = all.folders.find((f) => f.name === "b");
      const deeper = await call("vfiles_browse", { folder: b.id, query: "", limit: 100, offset: 0 });
      return {
        holidayParent: holiday.parent_id === trips,
        bParent: b.parent_id === holiday.id,
        inside: inside.files.map((f) => f.name),
        deeper: deeper.files.map((f) => f.name),
        atRoot: all.files.length,
      };
    }, trips);
    assert.deepEqual(tree, { holidayParent: true, bParent: true, inside: ["a.txt"], deeper: ["c.md"], atRoot: 0 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
