// The connectors card against the program's real back end: an MCP server manifest in the machine's connectors
// folder is found by a rescan, needs approval (only Review), shows the texts of its manifest as text, and is
// ready once approved.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";

const EVIL = "<img src=x onerror=window.hacked=1>";
// A connector's name holds at most 40 characters.
const SHORT_EVIL = "<img src=x onerror=hacked=1>";
const MANIFEST = `id = "files"
name = "Files ${SHORT_EVIL}"
description = "Reads ${EVIL}"
guide = "Guide ${EVIL}"
command = "true"
args = ["${EVIL}"]

[[fields]]
key = "mode"
label = "Mode ${EVIL}"
kind = "select"
options = ["a${EVIL}", "b"]
default = "b"
`;

describe("connectors card against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  let etc;
  let host;
  const saved = process.env.XDG_CONFIG_DIRS;
  before(async () => {
    browser = await openBrowser();
    etc = fs.mkdtempSync(path.join(os.tmpdir(), "brelin-etc-"));
    const folder = path.join(etc, "MoxAlt", "connectors", "files");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, "mcp.toml"), MANIFEST);
    // The host inherits it: its machine connectors folder is the fixture's.
    process.env.XDG_CONFIG_DIRS = etc;
  });
  after(async () => {
    // A failed test does not reach its own closing: the host goes here, or it keeps the run alive.
    await host?.close().catch(() => {});
    await browser?.close();
    if (saved === undefined) delete process.env.XDG_CONFIG_DIRS;
    else process.env.XDG_CONFIG_DIRS = saved;
    fs.rmSync(etc, { recursive: true, force: true });
  });

  test("a found server needs approval, shows its texts as text and is ready once approved", { timeout: 60000 }, async () => {
    host = await startRealHost();
    const page = await browser.newPage();
    await page.goto(host.url);
    await skipIntro(page);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
    await page.evaluate(async () => {
      const { cmdConnectors } = await import("/js/commands/connectors.js");
      cmdConnectors();
    });
    await page.waitForSelector("#card.connectors-card .conn-row");
    await page.click("#card .rescan");
    await page.waitForFunction(() => document.querySelector("#caption")?.textContent.includes("Plugins found: 1"));
    const row = page.locator("#card .conn-row", { hasText: `Files ${SHORT_EVIL}` });
    assert.equal(await row.locator(".conn-state").textContent(), "Needs approval");
    assert.deepEqual(await row.locator("button").allTextContents(), ["Review"]);
    await row.locator("button.open").click();
    await page.waitForSelector("#card.plugin-card");
    const text = await page.textContent("#card");
    for (const part of [`Files ${SHORT_EVIL}`, `true ${EVIL}`, `Mode ${EVIL}`, `Guide ${EVIL}`]) assert.ok(text.includes(part), part);
    assert.equal(await page.locator("#card img").count(), 0);
    await page.click("#card .approve");
    await page.waitForSelector("#card.connectors-card");
    // No required field: approval sets it up, switched on.
    assert.equal(await page.locator("#card .conn-row", { hasText: `Files ${SHORT_EVIL}` }).locator(".conn-state").textContent(), "Ready");
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
    host = null;
  });
});
