// Connecting a model against the program's real back end: Connect tries the address before anything is
// kept, and a refusal says what to do; "Local" looks on the usual local ports and fills in what answers.
// Every port is one of the test's own, whatever else listens on the machine.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

// A port nothing listens on: taken from the system, then let go.
function closedPort() {
  return new Promise((resolve) => {
    const server = http.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe("connecting a model against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function boot() {
    const host = await startRealHost();
    const page = await browser.newPage();
    await page.goto(host.url);
    await skipIntro(page);
    await until(page, () => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
    return { host, page };
  }

  async function openProvider(page, label) {
    await page.evaluate(async () => {
      const { cmdLogin } = await import("/js/commands/account.js");
      cmdLogin();
    });
    await until(page, () => document.querySelectorAll(".picker-row").length > 2);
    await page.evaluate((label) => {
      const row = [...document.querySelectorAll(".picker-row")].find((r) => r.textContent.startsWith(label));
      row.click();
    }, label);
    await until(page, () => !!document.querySelector("#card form.model-login #login-base"));
  }

  test("Connect to an address where nothing answers is refused with what to do, and nothing is kept", async () => {
    const { host, page } = await boot();
    try {
      const port = await closedPort();
      await openProvider(page, "Custom");
      await page.fill("#login-name", "Lab");
      await page.fill("#login-base", `http://127.0.0.1:${port}/v1`);
      await page.evaluate(() => document.querySelector("#card button[type=submit]").click());
      await until(page, () => document.querySelector("#card .card-note.card-error")?.textContent);
      assert.equal(
        await page.textContent("#card .card-note"),
        `Nothing answers at 127.0.0.1:${port}: is LM Studio or Ollama running?`,
      );
      // The card stays with what was typed; the back end kept nothing.
      assert.equal(await page.inputValue("#login-base"), `http://127.0.0.1:${port}/v1`);
      const calls = (await host.calls()).map((c) => c.cmd);
      assert.ok(calls.includes("probe_models"));
      assert.ok(!calls.includes("login"), calls.join(" "));
      const status = await page.evaluate(async () => {
        const { call } = await import("/js/core/api.js");
        return call("get_status");
      });
      assert.equal(status.provider, null);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await host.close();
    }
  });

  test("Local looks on the usual ports and fills in the one that answers", async () => {
    // The usual ports are the machine's own (a model server of its own may hold any of them), so the page's
    // commands reach ports of this test instead: the first two taken and let go, the last a server that lists
    // a model. The page still shows and keeps the usual address it found.
    const server = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "qwen3", object: "model" }] }));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const ports = new Map([
      ["127.0.0.1:11434", `127.0.0.1:${await closedPort()}`],
      ["127.0.0.1:1234", `127.0.0.1:${await closedPort()}`],
      ["127.0.0.1:8080", `127.0.0.1:${server.address().port}`],
    ]);
    const { host, page } = await boot();
    try {
      await page.route("**/v1/host/**", (route) => {
        const body = route.request().postData();
        if (body == null) return route.continue();
        // In one pass, whole ports only: a port of the test's own may begin with the digits of a usual one.
        return route.continue({ postData: body.replace(/127\.0\.0\.1:\d+/g, (address) => ports.get(address) ?? address) });
      });
      await openProvider(page, "Local");
      await until(page, () => document.querySelector("#card .card-note")?.textContent.startsWith("Found a model server"), null, {
        timeout: 30000,
      });
      assert.equal(await page.inputValue("#login-base"), "http://127.0.0.1:8080/v1");
      assert.equal(await page.inputValue("#login-model"), "qwen3");
      assert.equal(await page.textContent("#card .card-note"), "Found a model server at http://127.0.0.1:8080/v1.");
      // The usual ports were tried in their order, and the search stopped at the one that answered.
      const probed = (await host.calls()).filter((c) => c.cmd === "probe_models").map((c) => c.args.baseUrl);
      assert.deepEqual(probed, [...ports.values()].map((own) => `http://${own}/v1`));
      await page.evaluate(() => document.querySelector("#card button[type=submit]").click());
      await until(page, () => document.getElementById("overlay").hidden);
      const status = await page.evaluate(async () => {
        const { call } = await import("/js/core/api.js");
        return call("get_status");
      });
      assert.equal(status.provider, "local");
      assert.equal(status.model, "qwen3");
      assert.equal(status.ready, true);
    } finally {
      await page.close();
      await host.close();
      server.close();
    }
  });
});
