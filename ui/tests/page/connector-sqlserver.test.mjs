// The SQL Server connections form in headless Chromium against the scripted host: the empty table, the first
// and a second connection's payloads, names that differ only in case, the port in the detail line, a row
// test, removing the main row (its successor's password moved, also when it has none), unreadable
// passwords reset, and removing the last row forgetting the connector.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const field = (key, label, kind = "text", extra = {}) => ({
  key, label, kind, required: false, default: "", placeholder: "", help: "", options: [], value: "",
  has_value: false, unreadable: false, ...extra,
});

function sqlServer({ configured = false, values = {}, password = {}, others = {} } = {}) {
  const fields = [
    field("host", "Server", "text", { required: true }),
    field("port", "Port", "number", { default: "1433" }),
    field("database", "Database", "text", { required: true }),
    field("name", "Connection name"),
    field("auth", "Sign in with", "select", { default: "sql", options: ["sql", "windows"],
      help: "sql: a SQL Server login. windows: your Windows account (Windows only)." }),
    field("user", "User"),
    field("password", "Password", "password", password),
    field("encryption", "Encryption (TLS)", "select", { default: "on", options: ["on", "required", "off"],
      help: "on: encrypt the sign-in and data when the server supports it. required: refuse otherwise. off: unencrypted." }),
    field("trust_certificate", "Trust the server certificate", "bool", { default: "false" }),
    field("connections", "Other connections"),
    field("connection_passwords", "Passwords of the other connections", "password", others),
    field("privacy", "Privacy (what the AI model sees)", "select", { default: "off", options: ["off", "pseudonymize", "private"] }),
    field("privacy_protect", "Always protect columns"),
    field("privacy_allow", "Never protect columns"),
  ];
  for (const f of fields) if (values[f.key] !== undefined) f.value = values[f.key];
  return { id: "sqlserver", name: "SQL Server", description: "SQL Server databases", configured, enabled: configured,
    ready: configured, fields, tools: [], plugin: null };
}

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

async function openForm(s) {
  await s.page.evaluate(async () => {
    const { cmdConnectors } = await import("/js/commands/connectors.js");
    cmdConnectors();
  });
  await until(s.page, () => document.querySelector("#card.connectors-card .conn-row"));
  await s.page.click("#card .conn-row button.open");
  await until(s.page, () => document.querySelector("#card.sqlserver-form .sql-edit input"));
}

function boot(browser, connector, extra = {}) {
  return bootStage(browser, {
    commands: {
      get_connectors: () => [connector],
      get_connector_problems: () => [],
      connectors_folder: () => "/home/p/connectors",
      save_connector: () => [{ ...connector, configured: true, enabled: true }],
      clear_connector: () => [{ ...connector, configured: false, enabled: false }],
      ...extra,
    },
  });
}

const MAIN = { host: "db1", port: "1433", database: "main", user: "sa", name: "Main" };

// Where the form's picture goes for a person to look at (none when unset).
const SHOTS = process.env.BRELIN_SQLSERVER_SHOTS || "";

describeStage("SQL Server connections form", (browser) => {
  test("a first and a second connection, names apart, ports in the detail line", async () => {
    const s = await boot(browser(), sqlServer());
    await openForm(s);
    assert.equal(await s.page.textContent("#card .sql-none"), "No connections yet. Fill in the first one below.");
    // No "0" beside the heading, and the privacy heading once: its fieldset's legend names the choice.
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .sql-table h3").textContent.trim()), "Connections");
    const privacy = await s.page.evaluate(() => {
      const set = document.querySelector("#card fieldset.privacy");
      const legend = set.querySelector("legend").textContent;
      return { legend, times: set.textContent.split(legend).length - 1 };
    });
    assert.equal(privacy.times, 1, privacy.legend);
    await s.page.fill("#sq-host", "db1");
    await s.page.click("#card .edit-save");
    await until(s.page, () => document.querySelector("#card .edit-message:not([hidden])"));
    assert.equal(await s.page.textContent("#card .edit-message"), "Fill in the server and the database.");
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "sq-database");
    await s.page.fill("#sq-database", "Sales");
    await s.page.fill("#sq-user", "sa");
    await s.page.fill("#sq-password", " pw ");
    await s.page.press("#sq-user", "Enter");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const first = callsOf(s.host, "save_connector")[0].args;
    assert.equal(first.enabled, true);
    assert.equal(first.values.host, "db1");
    assert.equal(first.values.database, "Sales");
    assert.equal(first.values.password, " pw ");
    assert.equal(first.values.port, "");
    assert.equal(first.values.trust_certificate, "false");
    assert.equal(first.values.connections, "");
    assert.equal(first.values.connection_passwords, "");
    await until(s.page, () => document.querySelector("#card .edit-message")?.textContent === "Sales is saved.");
    assert.match(await s.page.textContent("#card .sql-row .sql-detail"), /^db1 · Sales · sa$/);

    await s.page.click("#card .sql-add");
    await s.page.fill("#sq-host", "db2");
    await s.page.fill("#sq-port", "14330");
    await s.page.fill("#sq-database", "sales");
    await s.page.click("#card .edit-save");
    await until(s.page, () => document.querySelector("#card .edit-message")?.textContent.startsWith("A connection"));
    assert.equal(await s.page.textContent("#card .edit-message"), "A connection is already called sales. Give each its own name.");
    await s.page.fill("#sq-name", "Books");
    await s.page.fill("#sq-user", "u");
    await s.page.fill("#sq-password", "secret");
    await s.page.click("#card .edit-save");
    await waitFor(() => callsOf(s.host, "save_connector").length === 2);
    const second = callsOf(s.host, "save_connector")[1].args.values;
    assert.equal(second.host, "db1");
    assert.equal(second.password, "");
    const others = JSON.parse(second.connections);
    assert.equal(others.length, 1);
    assert.equal(others[0].name, "Books");
    assert.equal(others[0].port, 14330);
    assert.equal(others[0].pw, undefined);
    assert.equal(others[0].has, undefined);
    assert.deepEqual(JSON.parse(second.connection_passwords), { [others[0].id]: "secret" });
    await until(s.page, () => document.querySelectorAll("#card .sql-row").length === 2);
    assert.equal(await s.page.locator("#card .sql-row .sql-detail").nth(1).textContent(), "db2,14330 · sales · u");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("removing rows: the main one's successor takes its place, the last forgets the connector", async () => {
    const others = JSON.stringify([{ id: "s1", name: "Sales", host: "db2", database: "sales", user: "u" },
      { id: "h1", name: "HR", host: "db3", database: "hr", auth: "windows" }]);
    const connector = sqlServer({ configured: true, values: { ...MAIN, connections: others }, password: { has_value: true },
      others: { has_value: true } });
    const s = await boot(browser(), connector, {
      test_connector: (args) => {
        if (args.connection === "HR") throw new Error("Can't connect to db3:1433: timed out");
        return "Connected: Microsoft SQL Server 2022";
      },
    });
    await openForm(s);
    assert.equal(await s.page.locator("#card .sql-row").count(), 3);
    assert.equal(await s.page.locator("#card .sql-row .sql-detail").nth(2).textContent(), "db3 · hr · Windows account");
    await s.page.locator("#card .sql-row").nth(2).locator(".row-test").click();
    await until(s.page, () => document.querySelectorAll("#card .sql-status.failed").length === 1);
    const { token, ...tested } = callsOf(s.host, "test_connector")[0].args;
    assert.ok(token);
    assert.deepEqual(tested, { id: "sqlserver", connection: "HR" });

    // Remove asks first; Escape takes the question back.
    await s.page.locator("#card .sql-row").nth(0).locator(".row-remove").click();
    await until(s.page, () => document.querySelector("#card .sql-row.asking"));
    assert.equal(await s.page.textContent("#card .sql-row.asking span"),
      "Remove the connection Main? This is saved at once and its password is forgotten.");
    await s.page.keyboard.press("Escape");
    await until(s.page, () => !document.querySelector("#card .sql-row.asking"));
    await s.page.locator("#card .sql-row").nth(0).locator(".row-remove").click();
    await s.page.click("#card .ask-yes");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const moved = callsOf(s.host, "save_connector")[0].args.values;
    assert.equal(moved.host, "db2");
    assert.equal(moved.name, "Sales");
    assert.deepEqual(JSON.parse(moved.connection_passwords), { s1: { to_main: true } });
    assert.deepEqual(JSON.parse(moved.connections).map((r) => r.id), ["h1"]);
    await until(s.page, () => document.querySelector("#card .table-message")?.textContent === "Main was removed.");

    // A removed other row with a stored password forgets it.
    await s.page.locator("#card .sql-row").nth(1).locator(".row-remove").click();
    await s.page.click("#card .ask-yes");
    await waitFor(() => callsOf(s.host, "save_connector").length === 2);
    const forgot = callsOf(s.host, "save_connector")[1].args.values;
    assert.deepEqual(JSON.parse(forgot.connection_passwords), { h1: null });
    assert.equal(forgot.connections, "");

    await until(s.page, () => document.querySelectorAll("#card .sql-row").length === 1);
    await s.page.locator("#card .sql-row").nth(0).locator(".row-remove").click();
    await s.page.click("#card .ask-yes");
    await waitFor(() => callsOf(s.host, "clear_connector").length === 1);
    await until(s.page, () => document.querySelector("#card .sql-none"));
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("unreadable passwords: a new one resets them, the main one's successor without a password still moves", async () => {
    const others = JSON.stringify([{ id: "s1", name: "Sales", host: "db2", database: "sales", user: "u" },
      { id: "h1", name: "HR", host: "db3", database: "hr", user: "h" }]);
    const connector = sqlServer({ configured: true, values: { ...MAIN, connections: others }, others: { has_value: true, unreadable: true } });
    const s = await boot(browser(), connector);
    await openForm(s);
    assert.equal(await s.page.locator("#card .tag.warn").count(), 2);
    await s.page.locator("#card .sql-row").nth(1).locator(".row-edit").click();
    await until(s.page, () => document.querySelector("#card .pw-note"));
    assert.match(await s.page.textContent("#card .pw-note"), /enter theirs again too/);
    // Edit, then try to open another row: refused until saved or cancelled.
    await s.page.fill("#sq-user", "changed");
    await s.page.locator("#card .sql-row").nth(2).locator(".row-edit").click();
    await until(s.page, () => document.querySelector("#card .table-message:not([hidden])"));
    assert.equal(await s.page.textContent("#card .table-message"), "Sales has changes that are not saved. Save or cancel them first.");
    await s.page.fill("#sq-password", "new");
    await s.page.click("#card .edit-save");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const sent = callsOf(s.host, "save_connector")[0].args.values;
    assert.deepEqual(JSON.parse(sent.connection_passwords), { s1: "new", __reset: true });
    await until(s.page, () => document.querySelectorAll("#card .tag.warn").length === 0);

    // The main row had no password of its own; its successor's readable password moves up.
    await s.page.locator("#card .sql-row").nth(0).locator(".row-remove").click();
    await s.page.click("#card .ask-yes");
    await waitFor(() => callsOf(s.host, "save_connector").length === 2);
    assert.deepEqual(JSON.parse(callsOf(s.host, "save_connector")[1].args.values.connection_passwords), { s1: { to_main: true } });
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the edit space stands beside the table, its hints in words, and no Windows sign-in off Windows", async () => {
    const others = JSON.stringify([{ id: "s1", name: "Sales", host: "db2", port: 14330, database: "sales", user: "u" },
      { id: "h1", name: "HR", host: "db3", database: "hr", auth: "windows" }]);
    const s = await boot(browser(), sqlServer({ configured: true, values: { ...MAIN, connections: others }, password: { has_value: true } }));
    await openForm(s);
    const look = () => s.page.evaluate(() => {
      const card = document.querySelector("#card");
      const box = (sel) => card.querySelector(sel).getBoundingClientRect();
      const table = box(".sql-table"), edit = box(".sql-edit");
      return {
        beside: edit.left >= table.right && edit.top < table.bottom,
        hints: [...card.querySelectorAll(".sql-edit .field-hint")].map((h) => h.textContent),
        auth: card.querySelector("#sq-auth") ? [...card.querySelectorAll("#sq-auth option")].map((o) => o.value) : null,
        text: card.innerText,
        count: card.querySelector(".sql-table h3").textContent.trim(),
      };
    });
    const main = await look();
    assert.equal(main.beside, true, "the edit space is not beside the table");
    assert.equal(main.count, "Connections 3");
    // Hints say what each choice does in words, never as the option values a setting file holds.
    assert.ok(main.hints.length >= 2, String(main.hints));
    for (const hint of main.hints) assert.doesNotMatch(hint, /(^|\s)(sql|windows|on|required|off):/, hint);
    assert.ok(main.hints.includes("On encrypts the sign-in and the data whenever the server can. Required refuses a server that cannot. Off sends everything unencrypted."));
    // This computer is no Windows one: a SQL login is the only sign-in, so there is no choice to show.
    assert.equal(main.auth, null);
    assert.doesNotMatch(main.text, /Windows only/);
    if (SHOTS) await s.page.screenshot({ path: path.join(SHOTS, "sqlserver-form.png") });

    // A connection that already signs in with Windows keeps its way, and can be changed to a SQL login.
    await s.page.locator("#card .sql-row").nth(2).locator(".row-edit").click();
    await until(s.page, () => document.querySelector("#sq-auth"));
    const hr = await look();
    assert.deepEqual(hr.auth, ["sql", "windows"]);
    assert.equal(await s.page.inputValue("#sq-auth"), "windows");
    for (const hint of hr.hints) assert.doesNotMatch(hint, /(^|\s)(sql|windows|on|required|off):/, hint);
    await s.page.selectOption("#sq-auth", "sql");
    await s.page.fill("#sq-user", "hr");
    await s.page.click("#card .edit-save");
    await waitFor(() => callsOf(s.host, "save_connector").length === 1);
    const saved = JSON.parse(callsOf(s.host, "save_connector")[0].args.values.connections);
    assert.equal(saved.find((r) => r.id === "h1").auth, "sql");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
