// Attachments and dropping in headless Chromium against the test host, whose stand-ins answer the stored-file
// commands as the back end does: a dropped PDF becomes a chip and goes with the next request; pictures get
// free names and a limit; sizes are refused before reading; SVGs and zips are stored, camera raws attached.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

let nextFile = 1;
// The stored-file commands of the back end: extract_text reads PDFs and text; vfile_drop stores anything.
const fileCommands = (extra = {}) => ({
  extract_text: (body, host) => {
    const name = decodeURIComponent(host.headers?.["x-name"] || "");
    return /\.(pdf|txt)$/i.test(name) ? `text of ${name} (${body.length} bytes)` : null;
  },
  vfile_drop: () => ({ file: { id: nextFile++, name: "?", mime: "", kind: "" }, added: true }),
  get_settings: () => ({ max_upload_mb: 25 }),
  ...extra,
});

const chips = (page) => page.evaluate(() => [...document.querySelectorAll("#attachments .attachment .att-name")].map((e) => e.textContent));
const caption = (page) => page.evaluate(() => document.querySelector("#caption .text").textContent);

/** Drops files made in the page on the message box (a real drop event with a DataTransfer). */
function drop(page, files, target = "#composer") {
  return page.evaluate(
    ({ files, target }) => {
      const dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([new Uint8Array(f.size ?? 16)], f.name, { type: f.type || "" }));
      const el = document.querySelector(target);
      for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { files, target },
  );
}

describeStage("attachments and dropping", (browser) => {

  test("a dropped PDF becomes a chip and the next send_message carries it; dropped twice it stays one chip", async () => {
    const s = await bootStage(browser(), { commands: fileCommands() });
    await drop(s.page, [{ name: "report.pdf", type: "application/pdf", size: 10 }]);
    await until(s.page, () => document.querySelectorAll("#attachments .attachment").length === 1);
    await drop(s.page, [{ name: "report.pdf", type: "application/pdf", size: 20 }]);
    await waitFor(() => s.host.calls.filter((c) => c.cmd === "extract_text").length === 2);
    await until(s.page, () => document.querySelector("#attachments .att-name") !== null);
    await s.tick(50);
    assert.deepEqual(await chips(s.page), ["report.pdf"]);
    const read = s.host.calls.filter((c) => c.cmd === "extract_text");
    assert.equal(read[0].headers["x-name"], "report.pdf");
    assert.equal(read[0].headers["x-token"] !== undefined, true);
    await s.page.focus("#input");
    await s.page.keyboard.type("summarise it");
    await s.page.keyboard.press("Enter");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "send_message"));
    const sent = s.host.calls.find((c) => c.cmd === "send_message").args;
    assert.deepEqual(sent.documents, [{ name: "report.pdf", text: "text of report.pdf (20 bytes)" }]);
    assert.deepEqual(sent.images, []);
    assert.deepEqual(await chips(s.page), [], "sending takes the chips");
    await s.close();
  });

  test("pictures get free names, the ninth is refused, and removing a chip frees its place", async () => {
    const s = await bootStage(browser(), { commands: fileCommands() });
    const out = await s.page.evaluate(async () => {
      const att = await import("/js/composer/attachments.js");
      const canvas = new OffscreenCanvas(8, 8);
      canvas.getContext("2d");
      const png = await canvas.convertToBlob({ type: "image/png" });
      for (let i = 0; i < 8; i++) await att.attachImage(png, "image.png");
      let refused = "";
      try {
        await att.attachImage(png, "image.png");
      } catch (e) {
        refused = e.message;
      }
      return { names: att.attachments().map((a) => a.name), refused };
    });
    assert.deepEqual(out.names.slice(0, 3), ["image.png", "image (2).png", "image (3).png"]);
    assert.equal(out.refused, "At most 8 pictures fit in one message.");
    await s.page.locator("#attachments .att-remove").first().click();
    const after = await s.page.evaluate(async () => {
      const att = await import("/js/composer/attachments.js");
      const canvas = new OffscreenCanvas(8, 8);
      canvas.getContext("2d");
      await att.attachImage(await canvas.convertToBlob({ type: "image/png" }), "image.png");
      return att.attachments().map((a) => a.name);
    });
    assert.equal(after.length, 8);
    assert.equal(after[7], "image.png", "the freed name is taken again");
    await s.close();
  });

  test("sizes and kinds: the drop's table of cases", async () => {
    const stored = [];
    const s = await bootStage(browser(), {
      commands: fileCommands({
        vfile_drop: (_body, host) => {
          const name = decodeURIComponent(host.headers?.["x-name"] || "");
          stored.push(name);
          const mime = /\.svg$/.test(name) ? "image/svg+xml" : /\.nef$/i.test(name) ? "image/jpeg" : "application/octet-stream";
          return { file: { id: nextFile++, name, mime, kind: "image" }, added: true };
        },
      }),
    });
    const MB = 1048576;
    const cases = await s.page.evaluate(async (MB) => {
      const att = await import("/js/composer/attachments.js");
      const fake = (name, size, type = "") => ({ name, size, type });
      return {
        cap300png: att.uploadCap(fake("big.png", 300 * MB, "image/png"), 25 * MB) / MB,
        capGif: att.uploadCap(fake("big.gif", 30 * MB, "image/gif"), 25 * MB) / MB,
        svgPicture: att.isPicture(fake("logo.svg", 1, "image/svg+xml")),
        nefPicture: att.isPicture(fake("DSC_0001.NEF", 1, "")),
        nefTyped: att.isPicture(fake("DSC_0001.NEF", 1, "application/octet-stream")),
        heicByName: att.isPicture(fake("photo.heic", 1, "")),
        csvStored: att.isStored(fake("data.csv", 1, "text/csv")),
      };
    }, MB);
    assert.deepEqual(cases, { cap300png: 256, capGif: 25, svgPicture: false, nefPicture: true, nefTyped: true, heicByName: true, csvStored: true });

    // A 70 MB PDF is not read; its failure names the limit.
    const big = await s.page.evaluate(async (MB) => {
      const att = await import("/js/composer/attachments.js");
      return att.attach([{ name: "huge.pdf", size: 70 * MB, type: "application/pdf", arrayBuffer: async () => new ArrayBuffer(0) }]);
    }, MB);
    assert.deepEqual(big.failed, ["huge.pdf: It is larger than 64 MB."]);
    assert.equal(s.host.calls.some((c) => c.cmd === "extract_text"), false);

    // A 300 MB PNG is refused at 256 MB and a 30 MB GIF at 25 MB, neither read; a .NEF is stored and attached.
    await s.page.evaluate(async (MB) => {
      const { handleDrop } = await import("/js/composer/drop.js");
      const fake = (name, size, type) => ({ name, size, type, lastModified: 5, arrayBuffer: async () => new ArrayBuffer(4) });
      await handleDrop([fake("huge.png", 300 * MB, "image/png"), fake("anim.gif", 30 * MB, "image/gif"), fake("DSC_0001.NEF", 4, "")]);
    }, MB);
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") !== "");
    assert.equal(
      await caption(s.page),
      "1 added, 2 failed: huge.png: File is too large; the limit is 256 MB.; anim.gif: File is too large; the limit is 25 MB.",
    );
    assert.deepEqual(stored, ["DSC_0001.NEF"]);
    assert.deepEqual(await chips(s.page), ["DSC_0001.NEF"]);
    const drops = s.host.calls.filter((c) => c.cmd === "vfile_drop");
    assert.equal(drops[0].headers["x-modified"], "5");

    // An SVG is stored and offered a name, not attached.
    await drop(s.page, [{ name: "logo.svg", type: "image/svg+xml" }]);
    await until(s.page, () => !document.getElementById("overlay").hidden);
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .card-head").textContent), "File added");
    assert.deepEqual(await chips(s.page), ["DSC_0001.NEF"]);
    await s.close();
  });

  test("a dropped zip is unpacked by the back end; its counts join the drop's and its failures carry its name", async () => {
    const s = await bootStage(browser(), {
      commands: fileCommands({
        vfile_drop_zip: () => ({ added: 2, duplicates: 1, failed: ["b/c.png: Could not read the picture: bad"], skipped: 1, folder: 9 }),
      }),
    });
    await drop(s.page, [{ name: "Holiday & Sea.ZIP", type: "application/zip", size: 8 }]);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "vfile_drop_zip"));
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") !== "");
    assert.equal(
      await caption(s.page),
      "2 added, 1 already stored, 1 failed: Holiday & Sea.ZIP/b/c.png: Could not read the picture: bad, 1 skipped (not an image, text or Excel file)",
    );
    const zip = s.host.calls.find((c) => c.cmd === "vfile_drop_zip");
    assert.equal(zip.headers["x-name"], "Holiday%20%26%20Sea.ZIP");
    assert.equal(zip.headers["x-folder"], undefined, "the message box stores into the root");
    assert.equal(s.host.calls.some((c) => c.cmd === "vfile_drop" || c.cmd === "extract_text"), false);
    await s.close();
  });

  test("a file dropped outside the message box is refused and changes nothing; a chip dragged into the box adds its name", async () => {
    const s = await bootStage(browser(), { commands: fileCommands() });
    const refused = await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x"], "a.pdf", { type: "application/pdf" }));
      const e = new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true });
      document.getElementById("title").dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(refused, true);
    assert.equal(s.host.calls.some((c) => c.cmd === "extract_text" || c.cmd === "vfile_drop"), false);
    const text = await s.page.evaluate(async () => {
      const input = document.getElementById("input");
      input.value = "use";
      const dt = new DataTransfer();
      dt.setData("application/x-brelin-attachment", "image.png");
      document.getElementById("composer").dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      return input.value;
    });
    assert.equal(text, "use image.png");
    await s.close();
  });

  test("a stored picture that is gone by sending time reaches the model as the pointer text", async () => {
    const s = await bootStage(browser(), { commands: fileCommands({ vfile_picture: () => { throw "That file is no longer stored."; } }) });
    const out = await s.page.evaluate(async () => {
      const att = await import("/js/composer/attachments.js");
      att.attachStoredImage({ id: 7, name: "cat.jpg", mime: "image/jpeg", kind: "image" });
      return att.takeAttachments();
    });
    assert.deepEqual(out, {
      documents: [{ name: "cat.jpg", text: 'This stored file is attached: "cat.jpg" (image, image/jpeg). Find it with vfile_list and read it with vfile_read or vfile_info.' }],
      images: [],
      sheets: [],
    });
    await s.close();
  });
});
