// The connectors card in headless Chromium against the scripted host: state labels and row buttons, a plugin
// whose texts hold markup shown as text, the mail form's ports following their security mode, the SQLite
// list with a typed path saved, the switch a first save sends, and Escape.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const field = (key, label, kind = "text", extra = {}) => ({
  key, label, kind, required: false, default: "", placeholder: "", help: "", options: [], value: "",
  has_value: false, unreadable: false, ...extra,
});

const EMAIL = {
  id: "email", name: "Email", description: "Read and send mail", configured: false, enabled: false, ready: false,
  fields: [
    field("address", "Email address", "text", { required: true }),
    field("password", "Password", "password", { required: true }),
    field("imap_port", "IMAP port", "number", { default: "993" }),
    field("imap_security", "IMAP security", "select", { default: "ssl", options: ["ssl", "starttls", "none"] }),
    field("smtp_port", "SMTP port", "number", { default: "465" }),
    field("smtp_security", "SMTP security", "select", { default: "ssl", options: ["ssl", "starttls", "none"] }),
    field("allow_invalid_certs", "Accept untrusted certificates", "bool", { default: "false" }),
  ],
  tools: [], plugin: null,
};
const SQLITE = {
  id: "sqlite", name: "SQLite", description: "Database files", configured: true, enabled: false, ready: false,
  fields: [field("paths", "Database files", "text", { value: "~/a.db; /data/b.db" }), field("create", "Create missing files", "bool")],
  tools: [], plugin: null,
};
const EVIL = "<img src=x onerror=window.hacked=1>";
const SERVER = {
  id: "files", name: `Files ${EVIL}`, description: `Reads ${EVIL}`, configured: false, enabled: false, ready: false,
  fields: [field("root", `Folder ${EVIL}`, "select", { options: [`a${EVIL}`] })],
  tools: [{ name: "files_x", title: `Title ${EVIL}`, access: "change" }],
  plugin: { source: "user", publisher: "", version: "", hosts: [], command: `npx ${EVIL}`, hash: "ab".repeat(32),
    path: "/home/p/connectors/files/mcp.toml", approved: false, changed: false, guide: `Guide ${EVIL}` },
};

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

function commands(list, extra = {}) {
  return {
    get_connectors: () => list(),
    get_connector_problems: () => [{ path: `/p/${EVIL}/connector.toml`, error: `bad ${EVIL}` }],
    connectors_folder: () => "/home/p/connectors",
    ...extra,
  };
}

async function open(page) {
  await page.evaluate(async () => {
    const { cmdConnectors } = await import("/js/commands/connectors.js");
    cmdConnectors();
  });
  await until(page, () => document.querySelector("#card.connectors-card .conn-row"));
}

describeStage("connectors card", (browser) => {
  test("states, review and markup shown as text", async () => {
    let list = [EMAIL, SERVER];
    const s = await bootStage(browser(), {
      commands: commands(() => list, {
        approve_connector_plugin: (args) => {
          assert.equal(args.hash, SERVER.plugin.hash);
          list = [EMAIL, { ...SERVER, configured: true, enabled: true, ready: true, plugin: { ...SERVER.plugin, approved: true } }];
          return list;
        },
        rescan_connectors: () => list,
      }),
    });
    await open(s.page);
    const row = s.page.locator("#card .conn-row", { hasText: "Files" });
    assert.equal(await row.locator(".conn-state").textContent(), "Needs approval");
    assert.deepEqual(await row.locator("button").allTextContents(), ["Review"]);
    assert.match(await s.page.textContent("#card .conn-problems"), /bad <img/);
    await row.locator("button.open").click();
    await until(s.page, () => document.querySelector("#card.plugin-card"));
    const text = await s.page.textContent("#card");
    for (const part of [`npx ${EVIL}`, `Title ${EVIL}`, `Folder ${EVIL}`, `Guide ${EVIL}`, `Files ${EVIL}`]) assert.ok(text.includes(part), part);
    assert.equal(await s.page.locator("#card img").count(), 0);
    await s.page.click("#card .approve");
    await until(s.page, () => document.querySelector("#card.connectors-card"));
    assert.equal(await s.page.locator("#card .conn-row", { hasText: "Files" }).locator(".conn-state").textContent(), "Ready");
    await s.page.click("#card .rescan");
    await until(s.page, () => document.querySelector("#caption")?.textContent.includes("Plugins found: 1"));
    assert.equal(await s.page.evaluate(() => document.activeElement?.classList.contains("rescan")), true);
    assert.equal(await s.page.evaluate(() => window.hacked), undefined);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("ports follow the security mode and a first save turns the connector on", async () => {
    const s = await bootStage(browser(), {
      commands: commands(() => [EMAIL], { save_connector: () => [{ ...EMAIL, configured: true, enabled: true }] }),
    });
    await open(s.page);
    await s.page.click("#card .conn-row button.open");
    await until(s.page, () => document.querySelector("#card.connector-form"));
    await s.page.selectOption("#cf-smtp_security", "starttls");
    assert.equal(await s.page.inputValue("#cf-smtp_port"), "587");
    await s.page.selectOption("#cf-smtp_security", "none");
    assert.equal(await s.page.inputValue("#cf-smtp_port"), "587");
    await s.page.fill("#cf-imap_port", "2525");
    await s.page.selectOption("#cf-imap_security", "starttls");
    assert.equal(await s.page.inputValue("#cf-imap_port"), "2525");
    await s.page.fill("#cf-address", "  me@example.com ");
    await s.page.click("#card .save");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const args = callsOf(s.host, "save_connector")[0].args;
    assert.equal(args.enabled, true);
    assert.equal(args.values.address, "me@example.com");
    assert.equal(args.values.password, "");
    assert.equal(args.values.smtp_port, "587");
    assert.equal(args.values.allow_invalid_certs, "false");
    await until(s.page, () => document.querySelector("#card.connectors-card"));
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("SQLite: a typed path is saved, an off connector stays off, Escape takes a question back first", async () => {
    const s = await bootStage(browser(), {
      commands: commands(() => [SQLITE], { save_connector: () => [SQLITE] }),
    });
    await open(s.page);
    await s.page.click("#card .conn-row button.open");
    await until(s.page, () => document.querySelector("#card .db-list .db-row"));
    assert.equal(await s.page.locator("#card .db-row").count(), 2);
    await s.page.click("#card .db-delete[data-i='0']");
    await until(s.page, () => document.querySelector("#card .db-row.asking"));
    await s.page.keyboard.press("Escape");
    await until(s.page, () => !document.querySelector("#card .db-row.asking"));
    assert.ok(await s.page.locator("#card.connector-form").count());
    await s.page.fill("#card .db-new", "/data/B.db");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => document.querySelector("#card .message:not([hidden])"));
    assert.equal(await s.page.textContent("#card .message"), "That database is already in the list.");
    await s.page.fill("#card .db-new", "~/new.db");
    await s.page.click("#card .save");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const args = callsOf(s.host, "save_connector")[0].args;
    assert.equal(args.values.paths, "~/a.db; /data/b.db; ~/new.db");
    assert.equal(args.enabled, false);
    await until(s.page, () => document.querySelector("#card.connectors-card"));
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
