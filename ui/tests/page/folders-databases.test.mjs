// The /folders and /databases cards in headless Chromium against the test host: a picked folder's name is
// offered from its path and shared under the name given; a database row shows where it came from and its
// tables, and Delete must be pressed twice (the first press turns back after three seconds).
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const SALES = {
  name: "Sales 2024.sqlite",
  path: "/home/ada/.local/share/Brelin/databases/Sales 2024.sqlite",
  size: 2 * 1048576 + 104858,
  modified: Math.floor(Date.now() / 1000) - 7200,
  tables: [{ name: "Sales 2024", rows: 1200 }, { name: "Regions", rows: 5 }],
  source: { file_id: 4, file_name: "Sales 2024.csv", available: true },
};
const HAND = { ...SALES, name: "hand.sqlite", path: "/x/hand.sqlite", size: 300, tables: [], source: null };

describeStage("folders and databases cards", (browser) => {
  test("a picked folder is offered a name from its path and shared under the name given", async () => {
    let folders = [{ name: "documents", path: "/home/ada/Documents" }];
    const s = await bootStage(browser(), {
      commands: {
        get_folders: () => folders,
        pick_folder: () => "/home/ada/My Photos (2024)!/",
        add_folder: (args) => {
          folders = [...folders, { name: args.name, path: args.path }];
          return folders;
        },
        remove_folder: (args) => (folders = folders.filter((f) => f.name !== args.name)),
      },
    });
    await s.page.evaluate(async () => {
      const { cmdFolders } = await import("/js/commands/folders.js");
      cmdFolders();
    });
    await until(s.page, () => document.querySelector("#card.folders-card .folders-row"));
    assert.match(await s.page.textContent("#card .folders-row"), /documents\/home\/ada\/Documents/);
    await s.page.click("#card button:text('Add folder…')");
    await until(s.page, () => document.querySelector("#card .form-fields input"));
    assert.equal(await s.page.inputValue("#card .form-fields input"), "my-photos-2024");
    await s.page.fill("#card .form-fields input", "holiday");
    await s.page.click("#card button:text('Share')");
    await waitFor(() => callsOf(s.host, "add_folder").length === 1);
    assert.deepEqual(callsOf(s.host, "add_folder")[0].args.name, "holiday");
    assert.deepEqual(callsOf(s.host, "add_folder")[0].args.path, "/home/ada/My Photos (2024)!/");
    await until(s.page, () => document.querySelectorAll("#card.folders-card .folders-row").length === 2);
    await s.page.click("#card button[aria-label='Stop sharing documents']");
    await until(s.page, () => document.querySelectorAll("#card.folders-card .folders-row").length === 1);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a database row, the two-press Delete and the empty card", async () => {
    let list = [SALES, HAND];
    const s = await bootStage(browser(), {
      commands: {
        databases_list: () => list,
        database_delete: (args) => {
          list = list.filter((d) => d.name !== args.name);
          return null;
        },
      },
    });
    await s.page.evaluate(async () => {
      const { cmdDatabases } = await import("/js/commands/databases.js");
      cmdDatabases();
    });
    await until(s.page, () => document.querySelectorAll("#card.databases-card .db-row").length === 2);
    const first = await s.page.textContent("#card .db-row:nth-child(1)");
    assert.match(first, /^Sales 2024From Sales 2024\.csv · 2\.1 MB · .+ · Sales 2024 \(1200 rows\), Regions \(5 rows\)/);
    assert.match(await s.page.textContent("#card .db-row:nth-child(2) .db-meta"), /^Source file unknown · 300 B/);
    assert.equal(await s.page.textContent("#card .db-row:nth-child(2) .db-actions button:first-child"), "Relink");

    const del = "#card .db-row:nth-child(2) .db-actions button.danger";
    await s.page.click(del);
    assert.equal(await s.page.textContent(del), "Confirm");
    await s.tick(2900);
    assert.equal(await s.page.textContent(del), "Confirm");
    await s.tick(200);
    assert.equal(await s.page.textContent(del), "Delete");
    assert.equal(callsOf(s.host, "database_delete").length, 0);
    await s.page.click(del);
    await s.page.click(del);
    await waitFor(() => callsOf(s.host, "database_delete").length === 1);
    assert.equal(callsOf(s.host, "database_delete")[0].args.name, "hand.sqlite");
    await until(s.page, () => document.querySelectorAll("#card .db-row").length === 1);
    await s.page.click("#card .db-row .db-actions button.danger");
    await s.page.click("#card .db-row .db-actions button.danger");
    await until(s.page, () => document.querySelector("#card .db-empty"));
    assert.equal(await s.page.textContent("#card .db-empty"), "No databases yet");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Relink looks for the stored CSV and Excel files by the listing's query and links the one picked", async () => {
    const files = [
      { id: 8, name: "Old.csv", created_at: 1 },
      { id: 9, name: "New.xlsx", created_at: 2 },
      { id: 10, name: "notes.txt", created_at: 3 },
    ];
    const s = await bootStage(browser(), {
      commands: {
        databases_list: () => [HAND],
        vfiles_list: (args) => (typeof args.query === "string" ? files : Promise.reject("missing query")),
        database_relink: () => null,
      },
    });
    await s.page.evaluate(async () => {
      const { cmdDatabases } = await import("/js/commands/databases.js");
      cmdDatabases();
    });
    await until(s.page, () => document.querySelector("#card.databases-card .db-row"));
    await s.page.click("#card .db-row .db-actions button:first-child");
    await until(s.page, () => document.querySelector("#card.picker"));
    assert.deepEqual(callsOf(s.host, "vfiles_list").map((c) => c.args.query), [".csv", ".xls"]);
    assert.match(await s.page.textContent("#card.picker"), /New\.xlsx.*Old\.csv/s);
    assert.doesNotMatch(await s.page.textContent("#card.picker"), /notes\.txt/);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
