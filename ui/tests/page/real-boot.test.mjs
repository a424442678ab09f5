// The host page booting in headless Chromium against the program's real IPC entry and dispatcher.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";

describe("host page boot against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function boot(options) {
    const host = await startRealHost(options);
    const page = await browser.newPage();
    await page.goto(host.url);
    await skipIntro(page);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
    await page.waitForSelector("#caption:not([hidden])");
    return { host, page };
  }

  test("a fresh library boots and asks to connect a model; a reload asks for a restart", async () => {
    const { host, page } = await boot();
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "input");
    await page.reload();
    await page.waitForFunction(() => document.body.textContent.trim() === "Please restart Brelin.");
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  test("with a provider but no model the caption says to choose one", async () => {
    const { host, page } = await boot({ provider: "anthropic" });
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model</code> to choose a model.");
    await page.close();
    await host.close();
  });

  test("a saved language comes in force from the program's own locale files", async () => {
    const { host, page } = await boot({ language: "de" });
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await page.getAttribute("#input", "placeholder"), "Mach heute etwas Neues…");
    await page.close();
    await host.close();
  });

  // A loaded browser can connect well before it sends its first request on that connection, and sends that
  // request nowhere else when the host has closed it: the page then misses one of its modules.
  test("a connection whose first request comes late is still answered, and the host ends with it open", async () => {
    const host = await startRealHost();
    const socket = net.connect(Number(new URL(host.url).port), "127.0.0.1");
    try {
      await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
      let answer = "";
      socket.on("data", (chunk) => (answer += chunk));
      socket.on("error", () => {});
      await sleep(1500);
      socket.write("GET /js/core/dom.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      while (!answer.includes("\r\n\r\n") && !socket.closed) await sleep(20);
      assert.match(answer, /^HTTP\/1\.1 200 /);
    } finally {
      const ended = new Promise((resolve) => (socket.closed ? resolve() : socket.once("close", resolve)));
      await host.close();
      await ended;
    }
  });
});
