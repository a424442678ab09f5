// What the host page loads when first used rather than at start, in headless Chromium against the test host:
// the page starts without the account cards' and shared data's code, and each works the first thing after
// the boot, as a person or a desktop widget first asks for it; nor a collator, which comes at the first sort.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const LATER = ["/js/commands/account.js", "/js/commands/my-account.js", "/js/data/shared.js", "/js/data/shared-rules.js"];

const send = async (page, text) => {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
};

describeStage("first use of what loads later", (browser) => {
  test("the page starts without the account cards and shared data", async () => {
    const s = await bootStage(browser());
    const atStart = [...s.host.served];
    assert.ok(atStart.includes("/app.js") && atStart.includes("/js/commands/registry.js"), "the page asked for its modules");
    assert.deepEqual(LATER.filter((module) => atStart.includes(module)), []);
    assert.deepEqual(s.page.errors, []);
  });

  test("the page starts without a collator, and makes one at the first sort by name", async () => {
    // A collator loads the engine's collation data: a start that makes none leaves it unread.
    const init = () => {
      window.collatorsMade = 0;
      const Made = Intl.Collator;
      Intl.Collator = new Proxy(Made, {
        construct: (target, args) => (window.collatorsMade++, Reflect.construct(target, args)),
        apply: (target, self, args) => (window.collatorsMade++, Reflect.apply(target, self, args)),
      });
    };
    const s = await bootStage(browser(), { init });
    assert.equal(await s.page.evaluate(() => window.collatorsMade), 0);
    const order = await s.page.evaluate(async () => {
      const { byName } = await import("/js/composer/menu.js");
      return ["Reports 10", "ärger.txt", "Reports 9", "zebra", "Apfel"].map((name) => ({ name })).sort(byName).map((f) => f.name);
    });
    assert.deepEqual(order, ["Apfel", "ärger.txt", "Reports 9", "Reports 10", "zebra"]);
    assert.equal(await s.page.evaluate(() => window.collatorsMade), 1, "one collator serves every later sort");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("each comes and works at its first use", async () => {
    const draft = { unpublished: true, app: "app7", collections: { notes: {} } };
    const cases = [
      [
        "/status from the message box shows the status card",
        async (s) => {
          await send(s.page, "/status");
          await until(s.page, () => !!document.querySelector("#card .status-list"), null, { what: "the status card" });
        },
        "/js/commands/account.js",
      ],
      [
        "/check-update from the message box says Brelin is up to date",
        async (s) => {
          await send(s.page, "/check-update");
          await until(s.page, () => document.querySelector("#caption .text")?.textContent === "Brelin is up to date.", null, {
            what: "the up-to-date line",
          });
        },
        "/js/update.js",
      ],
      [
        "a desktop widget's shared call is answered from the app's draft",
        async (s) => {
          await s.push("deskwidget://shared", { id: 41, app: 7, method: "shared_list", args: {} });
          const done = () => s.host.calls.find((c) => c.cmd === "desktop_widget_shared_done");
          await waitFor(done);
          const answer = done();
          assert.equal(answer.args.error, null);
          assert.equal(answer.args.id, 41);
          assert.equal(answer.args.value.role, "unpublished");
        },
        "/js/data/shared.js",
      ],
    ];
    for (const [name, use, module] of cases) {
      const s = await bootStage(browser(), {
        commands: { shared_call_app: () => draft },
      });
      await use(s);
      assert.ok(s.host.served.includes(module), `${name}: ${module} loaded`);
      assert.deepEqual(s.page.errors, [], name);
      await s.close();
    }
  });
});
