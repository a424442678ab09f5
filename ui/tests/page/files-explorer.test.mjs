// The /files explorer in headless Chromium against the test host, over a small store kept in the test: paging
// as the person scrolls, new folder names, moves that would do nothing, the commands a file offers, making a
// database whose name is taken, deleting and searching.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, cubicBezier, describeStage, heldLooks, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) =>
  host.calls.filter((c) => c.cmd === cmd).map((c) => {
    const { token, ...args } = c.args || {};
    return { ...c, args };
  });

/** A store of folders and files answering the explorer's commands as the back end does. */
function fakeStore({ folders = [], files = [] } = {}) {
  const store = { folders: folders.map((f) => ({ created_at: 1, updated_at: 1, ...f })), files };
  let nextId = 10000;
  const file = (f) => ({ kind: "other", mime: "application/octet-stream", size: 10, sha256: "x", description: "", tags: [], created_at: 1, updated_at: 1, folder_id: null, ...f });
  store.files = store.files.map(file);
  store.commands = {
    vfiles_browse: (args) => {
      const words = String(args.query || "").toLowerCase().split(/\s+/).filter(Boolean);
      let list = words.length
        ? store.files.filter((f) => words.every((w) => f.name.toLowerCase().includes(w)))
        : store.files.filter((f) => (f.folder_id ?? null) === (args.folder ?? null));
      list = [...list].sort((a, b) => a.name.localeCompare(b.name));
      if (args.desc) list.reverse();
      const page = list.slice(args.offset, args.offset + args.limit);
      const next = args.offset + page.length < list.length ? args.offset + page.length : null;
      return { folders: store.folders, files: page, next, total: list.length };
    },
    vfolder_create: (args) => {
      const made = { id: nextId++, parent_id: args.parent ?? null, name: args.name, created_at: 2, updated_at: 2 };
      store.folders.push(made);
      return made;
    },
    vfolder_rename: () => null,
    vfile_update: (args) => {
      const f = store.files.find((x) => x.id === args.id);
      if (f) f.name = args.name;
      return null;
    },
    vfiles_move: () => ({ failed: [] }),
    vfile_remove: (args) => {
      store.files = store.files.filter((f) => f.id !== args.id);
      return null;
    },
    vfolder_remove: () => null,
    get_settings: () => ({ max_upload_mb: 25 }),
  };
  return store;
}

async function openExplorer(s) {
  await s.page.evaluate(async () => {
    const { cmdFiles } = await import("/js/commands/files.js");
    window.__filesDone = false;
    cmdFiles().then(() => (window.__filesDone = true));
  });
  await until(s.page, () => document.querySelector("#card.explorer-card .ex-status"));
}

const shown = (s) => s.page.evaluate(() => document.querySelectorAll("#card .ex-item").length);

async function scrollToEnd(s) {
  await s.page.evaluate(() => {
    const area = document.querySelector("#card .ex-items");
    area.scrollTop = area.scrollHeight;
    area.dispatchEvent(new Event("scroll"));
  });
}

async function select(s, name) {
  await s.page.click(`#card .ex-item:has(.ex-name:text-is("${name}"))`);
}

/** Drops items of the explorer (as its own drag would carry them) on the element. */
function dropOurs(s, selector, files, folders) {
  return s.page.evaluate(
    ({ selector, files, folders }) => {
      const dt = new DataTransfer();
      dt.setData("application/x-vq-vfiles", JSON.stringify({ files, folders }));
      const el = document.querySelector(selector);
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { selector, files, folders },
  );
}

describeStage("stored-files explorer", (browser) => {
  test("450 files load as 200, 400 and 450 while scrolling; a rename reloads all 450 at once", async () => {
    const files = Array.from({ length: 450 }, (_, i) => ({ id: i + 1, name: `file ${String(i).padStart(3, "0")}.txt` }));
    const store = fakeStore({ files });
    const s = await bootStage(browser(), { commands: store.commands, init: () => localStorage.setItem("vq-files-view", "details") });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 200);
    assert.equal(callsOf(s.host, "vfiles_browse")[0].args.limit, 200);
    assert.match(await s.page.textContent("#card .ex-count"), /^450 items/);
    await scrollToEnd(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 400);
    assert.deepEqual(
      callsOf(s.host, "vfiles_browse").slice(1).map((c) => [c.args.offset, c.args.limit]),
      [[200, 200]],
    );
    await scrollToEnd(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 450);

    await select(s, "file 449.txt");
    await s.page.keyboard.press("F2");
    await until(s.page, () => document.querySelector("#card .ex-rename"));
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .ex-rename").selectionEnd), "file 449".length);
    await s.page.fill("#card .ex-rename", "renamed.txt");
    const before = callsOf(s.host, "vfiles_browse").length;
    await s.page.keyboard.press("Enter");
    await waitFor(() => callsOf(s.host, "vfile_update").length === 1);
    assert.deepEqual(callsOf(s.host, "vfile_update")[0].args, { id: 450, name: "renamed.txt", description: "", tags: "" });
    await waitFor(() => callsOf(s.host, "vfiles_browse").length > before);
    const reload = callsOf(s.host, "vfiles_browse")[before].args;
    assert.equal(reload.limit, 450);
    assert.equal(reload.offset, 0);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 450);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("New folder beside 'New folder' and 'new folder (2)' is 'New folder (3)', renamed in place", async () => {
    const store = fakeStore({ folders: [{ id: 1, parent_id: null, name: "New folder" }, { id: 2, parent_id: null, name: "new folder (2)" }, { id: 3, parent_id: 1, name: "New folder (3)" }] });
    const s = await bootStage(browser(), { commands: store.commands });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 2);
    await s.page.click("#card .ex-tools button:text-is('New folder')");
    await waitFor(() => callsOf(s.host, "vfolder_create").length === 1);
    assert.deepEqual(callsOf(s.host, "vfolder_create")[0].args, { parent: null, name: "New folder (3)" });
    await until(s.page, () => document.activeElement?.classList.contains("ex-rename"));
    assert.equal(await s.page.inputValue("#card .ex-rename"), "New folder (3)");
    await s.page.keyboard.type("Taxes");
    await s.page.keyboard.press("Enter");
    await waitFor(() => callsOf(s.host, "vfolder_rename").length === 1);
    assert.deepEqual(callsOf(s.host, "vfolder_rename")[0].args, { id: 10000, name: "Taxes" });
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a folder dropped on its own subfolder, or files on their own folder, moves nothing", async () => {
    const store = fakeStore({
      folders: [{ id: 1, parent_id: null, name: "Work" }, { id: 2, parent_id: 1, name: "Old" }, { id: 3, parent_id: null, name: "Home" }],
      files: [{ id: 7, name: "a.txt", folder_id: null }],
    });
    const s = await bootStage(browser(), { commands: store.commands });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-tree .ex-node").length === 3);
    await s.page.click("#card .ex-tree .ex-node[data-folder='1'] .ex-toggle");
    await until(s.page, () => document.querySelector("#card .ex-tree .ex-node[data-folder='2']"));
    await dropOurs(s, "#card .ex-tree .ex-node[data-folder='2']", [], [1]);
    await dropOurs(s, "#card .ex-tree .ex-node[data-folder='1']", [], [1]);
    await dropOurs(s, "#card .ex-tree .ex-node[data-folder='']", [7], []);
    await dropOurs(s, "#card .ex-item[data-key='d3']", [7], [1]);
    await waitFor(() => callsOf(s.host, "vfiles_move").length === 1);
    assert.deepEqual(callsOf(s.host, "vfiles_move")[0].args, { files: [7], folders: [1], folder: 3 });
    await until(s.page, () => /Moved 2 items to Home/.test(document.querySelector("#card .ex-note")?.textContent ?? ""));
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a .heif file offers no Convert to JPG, a .HEIC file does; Create database only for data files", async () => {
    const store = fakeStore({
      files: [
        { id: 1, name: "a.heif", kind: "image" },
        { id: 2, name: "b.HEIC", kind: "image" },
        { id: 3, name: "c.xlsm" },
      ],
    });
    const s = await bootStage(browser(), { commands: store.commands });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 3);
    const commands = () => s.page.evaluate(() => [...document.querySelectorAll("#card .ex-commands button")].map((b) => b.dataset.command));
    await select(s, "a.heif");
    assert.deepEqual(await commands(), ["open", "use", "save", "rename", "edit", "move", "delete"]);
    await select(s, "b.HEIC");
    assert.deepEqual(await commands(), ["open", "use", "convert", "save", "rename", "edit", "move", "delete"]);
    await select(s, "c.xlsm");
    assert.deepEqual(await commands(), ["open", "use", "database", "save", "rename", "edit", "move", "delete"]);
    await s.page.click("#card .ex-item:has(.ex-name:text-is('a.heif'))", { modifiers: ["Control"] });
    assert.deepEqual(await commands(), ["move", "delete"]);
    assert.match(await s.page.textContent("#card .ex-count"), /3 items\s+2 selected\s+20 B/);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Create database on a taken name: Another name… while taken, then Replace; the tables are announced", async () => {
    const store = fakeStore({ files: [{ id: 4, name: "Sales 2024.csv" }] });
    const answers = [
      { exists: true, name: "Sales 2024.sqlite", suggestion: "Sales 2024 (2)" },
      { exists: true, name: "Sales 2024 (2).sqlite", suggestion: "Sales 2024 (3)" },
      { name: "Sales 2024 (2).sqlite", path: "/d/Sales 2024 (2).sqlite", tables: [{ name: "Sales 2024", columns: 2, rows: 9 }] },
    ];
    const s = await bootStage(browser(), { commands: { ...store.commands, vfile_create_database: () => answers.shift() } });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 1);
    await select(s, "Sales 2024.csv");
    await s.page.click("#card .ex-commands button[data-command='database']");
    await until(s.page, () => /There is already a database named Sales 2024\.sqlite/.test(document.querySelector("#card")?.textContent));
    await s.page.click("#card button:text-is('Another name…')");
    await until(s.page, () => document.querySelector("#card .form-fields input"));
    assert.equal(await s.page.inputValue("#card .form-fields input"), "Sales 2024 (2)");
    await s.page.click("#card button:text-is('Create database')");
    await until(s.page, () => /named Sales 2024 \(2\)\.sqlite/.test(document.querySelector("#card")?.textContent));
    await s.page.click("#card button:text-is('Replace')");
    await until(s.page, () => /Sales 2024: 2 columns, 9 rows/.test(document.querySelector("#card")?.textContent));
    assert.deepEqual(
      callsOf(s.host, "vfile_create_database").map((c) => c.args),
      [
        { id: 4, name: "Sales 2024", replace: false },
        { id: 4, name: "Sales 2024 (2)", replace: false },
        { id: 4, name: "Sales 2024 (2)", replace: true },
      ],
    );
    assert.match(await s.page.textContent("#card"), /Create a dashboard for the database Sales 2024 \(2\)/);
    await s.page.click("#card .card-actions button:text-is('Close')");
    await until(s.page, () => document.querySelector("#card.explorer-card .ex-item"));
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Delete asks first and removes each selected item; a search shows matching folders with the Folder column", async () => {
    const store = fakeStore({
      folders: [{ id: 1, parent_id: null, name: "Tax 2024 papers" }, { id: 2, parent_id: null, name: "Tax 2023" }],
      files: [{ id: 5, name: "tax 2024 return.pdf", folder_id: 1 }, { id: 6, name: "x.txt" }, { id: 7, name: "y.txt" }],
    });
    const s = await bootStage(browser(), { commands: store.commands });
    const asked = [];
    s.page.on("dialog", (d) => {
      asked.push(d.message());
      d.accept();
    });
    await openExplorer(s);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 4);
    await select(s, "x.txt");
    await s.page.click("#card .ex-item:has(.ex-name:text-is('y.txt'))", { modifiers: ["Shift"] });
    await s.page.keyboard.press("Delete");
    await waitFor(() => callsOf(s.host, "vfile_remove").length === 2);
    assert.deepEqual(asked, ["Delete these 2 files? This cannot be undone."]);
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 2);

    await s.page.fill("#card .ex-search", "tax 2024");
    await s.tick(200);
    await until(s.page, () => document.querySelector("#card .ex-crumb-search"));
    assert.equal(await s.page.textContent("#card .ex-crumb-search"), 'Search results for "tax 2024" in all folders');
    await until(s.page, () => document.querySelectorAll("#card .ex-item").length === 2);
    const rows = await s.page.evaluate(() => [...document.querySelectorAll("#card .ex-item")].map((r) => [r.querySelector(".ex-name").textContent, r.querySelector(".ex-col-folder").textContent]));
    assert.deepEqual(rows, [["Tax 2024 papers", "Files"], ["tax 2024 return.pdf", "Files › Tax 2024 papers"]]);
    await s.page.fill("#card .ex-search", "");
    await s.tick(200);
    await until(s.page, () => !document.querySelector("#card .ex-crumb-search") && document.querySelectorAll("#card .ex-item").length === 2);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a zip and a picture dragged from the computer onto a folder land in it; a file of another kind is skipped", async () => {
    const store = fakeStore({ folders: [{ id: 3, parent_id: null, name: "Trips" }] });
    const dropped = [];
    const s = await bootStage(browser(), {
      commands: {
        ...store.commands,
        vfile_drop_zip: (args, host) => {
          dropped.push(["zip", host.headers["x-name"], host.headers["x-folder"], args.length]);
          return { added: 2, duplicates: 0, failed: [], skipped: 1, folder: 9 };
        },
        vfile_drop: (args, host) => {
          dropped.push(["file", host.headers["x-name"], host.headers["x-folder"], args.length]);
          return { file: { id: 40, name: "cat.png" }, added: true };
        },
      },
    });
    await openExplorer(s);
    await until(s.page, () => document.querySelector("#card .ex-item[data-key='d3']"));
    await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([80, 75, 5, 6])], "Holiday.zip", { type: "application/zip" }));
      dt.items.add(new File([new Uint8Array([1, 2, 3])], "cat.png", { type: "image/png" }));
      dt.items.add(new File(["x"], "notes.docx"));
      const el = document.querySelector("#card .ex-item[data-key='d3']");
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await until(s.page, () => /3 added, 2 skipped/.test(document.querySelector("#card .ex-note")?.textContent ?? ""));
    assert.deepEqual(dropped, [["zip", "Holiday.zip", "3", 4], ["file", "cat.png", "3", 3]]);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("while dropped files are stored the list pulses along the ease-in-out curve in steps, ten a second, not one a frame", async () => {
    let stored;
    const held = new Promise((resolve) => (stored = resolve));
    const s = await bootStage(browser(), {
      commands: { ...fakeStore().commands, vfile_drop: () => held.then(() => ({ file: { id: 40, name: "cat.png" }, added: true })) },
    });
    await openExplorer(s);
    await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1, 2, 3])], "cat.png", { type: "image/png" }));
      const el = document.querySelector("#card .ex-items");
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await until(s.page, () => document.querySelector("#card.ex-storing"));
    // The list's look over one whole pulse, out and back, against ease-in-out from 0.6 to 0.35, 1.2 s each way.
    const pulse = await heldLooks(s.page, "#card .ex-items", ["opacity"], 2400);
    stored();
    assert.equal(pulse.count, 1, "the list pulses");
    const ease = cubicBezier(0.42, 0, 0.58, 1);
    let changes = 0;
    for (let i = 0; i < pulse.out.length; i++) {
      const { ms, look: [opacity] } = pulse.out[i];
      const curve = 0.6 - 0.25 * ease(ms < 1200 ? ms / 1200 : (2400 - ms) / 1200);
      if (i > 0 && opacity !== pulse.out[i - 1].look[0]) changes++;
      assert.ok(Math.abs(opacity - curve) <= 0.02, `at ${ms} ms: ${opacity} against ${curve}`);
    }
    assert.ok(changes >= 18 && changes <= 24, `${changes} changes in 2.4 s`);
    await until(s.page, () => !document.querySelector("#card.ex-storing"));
    await s.close();
  });
});
