// The update card, the credit rows and the out-of-credit card, and "Download my data" in headless Chromium
// against the test host: putting an update off for 7 days or skipping its version, a required update shown
// anyway, the install's progress and its "nothing to install" answer opening the download page, the credit
// of the account card, the offer at most once a minute, and the download button disabled while it works.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";

const cardOpen = () => !document.getElementById("overlay").hidden;
const cardText = (page) => page.evaluate(() => document.getElementById("card").textContent);
const calls = (s, cmd) => s.host.calls.filter((c) => c.cmd === cmd);
const buttons = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#card .card-actions button")].map((b) => [b.className.trim(), b.disabled]));

// Starts a page function without waiting for it; its outcome lands in window.__outcome.
const start = (page, module, fn, arg) =>
  page.evaluate(
    ({ module, fn, arg }) => {
      window.__outcome = undefined;
      import(module).then((m) =>
        Promise.resolve(m[fn](arg)).then(
          (v) => (window.__outcome = { ok: v === undefined ? null : v }),
          (e) => (window.__outcome = { error: String(e && e.message ? e.message : e) }),
        ),
      );
    },
    { module, fn, arg },
  );
const outcome = (page) => until(page, () => window.__outcome, null, { what: "the outcome" });

const notice = (over = {}) => ({
  current: "0.9.3",
  latest: "0.9.4",
  url: "https://brelin.example/download",
  notes: "Faster starts.",
  required: false,
  ...over,
});

// In browser mode the page answers the desktop's own commands itself (no updater, a new tab for a link); the
// desktop's page sends them to the back end. This puts them back on the host, as the desktop does.
function desktopCommands() {
  const DESKTOP = new Set(["check_update", "can_install_update", "install_update", "open_link"]);
  let api;
  Object.defineProperty(window, "__BRELIN__", {
    configurable: true,
    get: () => api,
    set(value) {
      const invoke = value.core.invoke;
      value.core.invoke = async (cmd, args, options) => {
        if (!DESKTOP.has(cmd)) return invoke(cmd, args, options);
        const response = await fetch("/v1/host/" + cmd, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify(args || {}),
        });
        const text = await response.text();
        if (!response.ok) throw text;
        return text === "" ? null : JSON.parse(text);
      };
      api = value;
    },
  });
}

// A stage whose update check answers `announce.value` (null at boot, so no card comes by itself).
async function updateStage(browser, commands = {}) {
  const announce = { value: null };
  const s = await bootStage(browser, {
    init: desktopCommands,
    commands: {
      check_update: () => announce.value,
      can_install_update: () => false,
      open_link: () => null,
      ...commands,
    },
  });
  // The boot's own check has been answered (with nothing) before a test gives the host a version to announce.
  await waitFor(() => calls(s, "check_update").length > 0);
  return { s, announce };
}

describeStage("updates, credit and the person's data", (browser) => {
  test("Later puts the version off for 7 days; /check-update shows it anyway", async () => {
    const { s, announce } = await updateStage(browser());
    announce.value = notice();
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, cardOpen);
    const text = await cardText(s.page);
    assert.match(text, /A new version of Brelin is ready/);
    assert.match(text, /Version 0\.9\.4 is available\. You have 0\.9\.3\./);
    assert.match(text, /Faster starts\./);
    assert.deepEqual(await buttons(s.page), [["skip", false], ["later", false], ["primary download", false]]);
    const now = await s.page.evaluate(() => Date.now());
    await s.page.click("#card .later");
    assert.deepEqual(await outcome(s.page), { ok: null });
    const later = await s.page.evaluate(() => JSON.parse(localStorage.getItem("update.later")));
    assert.equal(later.version, "0.9.4");
    assert.equal(later.until - now, 7 * 24 * 3600 * 1000);

    const asked = calls(s, "check_update").length;
    await start(s.page, "/js/update.js", "nudgeUpdate");
    assert.deepEqual(await outcome(s.page), { ok: null });
    assert.equal(calls(s, "check_update").length, asked + 1);
    assert.equal(await s.page.evaluate(cardOpen), false);

    // The person asks: shown although put off.
    await start(s.page, "/js/update.js", "cmdCheckUpdate");
    await until(s.page, cardOpen);
    await s.page.click("#card .download");
    assert.deepEqual(await outcome(s.page), { ok: null });
    assert.deepEqual(calls(s, "open_link").map((c) => c.args.url), ["https://brelin.example/download"]);

    // A week later it comes again by itself.
    await s.page.clock.setSystemTime(later.until + 1000);
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, cardOpen);
    await s.page.keyboard.press("Escape");
    assert.deepEqual(await outcome(s.page), { ok: null });

    announce.value = null;
    await start(s.page, "/js/update.js", "cmdCheckUpdate");
    await outcome(s.page);
    await until(s.page, () => document.getElementById("caption").textContent.includes("Brelin is up to date."));
    await s.close();
  });

  test("Skip this version waits for a newer one; a required update comes anyway", async () => {
    const { s, announce } = await updateStage(browser());
    announce.value = notice();
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, cardOpen);
    await s.page.click("#card .skip");
    await outcome(s.page);
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await outcome(s.page);
    assert.equal(await s.page.evaluate(cardOpen), false);

    announce.value = notice({ latest: "0.9.5" });
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, cardOpen);
    assert.match(await cardText(s.page), /Version 0\.9\.5/);
    await s.page.click("#card .later");
    await outcome(s.page);

    announce.value = notice({ required: true });
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, cardOpen);
    const text = await cardText(s.page);
    assert.match(text, /Brelin needs an update/);
    assert.match(text, /Version 0\.9\.4 is required to go on/);
    assert.deepEqual(await buttons(s.page), [["later", false], ["primary download", false]]);
    await s.page.click("#card .later");
    await outcome(s.page);
    await s.close();
  });

  test("an install shows its progress; nothing to install opens the download page; a failure stays on the card", async () => {
    const pending = [];
    const { s, announce } = await updateStage(browser(), {
      can_install_update: () => true,
      install_update: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    });
    announce.value = notice();
    await start(s.page, "/js/update.js", "nudgeUpdate");
    await until(s.page, () => !!document.querySelector("#card .install"));
    assert.match(await cardText(s.page), /Brelin restarts to finish/);
    await s.page.click("#card .install");
    await waitFor(() => pending.length === 1);
    assert.deepEqual(
      (await buttons(s.page)).map(([, disabled]) => disabled),
      [true, true, true, true],
    );
    assert.match(await cardText(s.page), /Installing…/);
    await s.push("update://progress", { done: 1024, total: 4096 }, () =>
      document.querySelector("#card .update-done").textContent === "25 %",
    );
    await s.push("update://progress", { done: 3 * 1048576, total: null }, () =>
      document.querySelector("#card .update-done").textContent === "3.0 MB",
    );
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.evaluate(cardOpen), true, "the card stays while the update installs");

    pending[0].reject("The update's signature does not match.");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.match(await cardText(s.page), /signature does not match/);
    assert.deepEqual(
      (await buttons(s.page)).map(([, disabled]) => disabled),
      [false, false, false, false],
    );

    await s.page.click("#card .install");
    await waitFor(() => pending.length === 2);
    pending[1].resolve(false);
    assert.deepEqual(await outcome(s.page), { ok: null });
    assert.deepEqual(calls(s, "open_link").map((c) => c.args.url), ["https://brelin.example/download"]);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  const ada = { name: "Ada Lovelace", email: "ada@example.com" };
  const record = {
    payments: true,
    plan: "pro",
    plans: [{ key: "payg", name: "Pay as you go" }, { key: "pro", name: "Pro" }],
    subscription: { status: "active", period_ends_at: "2027-01-31T23:59:59Z", scheduled_change: "cancel" },
    balance: "$7.00",
    plan_credit: "$5.00",
    bought_credit: "$2.00",
  };

  test("the account card shows the credit and saves the person's data once at a time", async () => {
    const downloads = [];
    const s = await bootStage(browser(), {
      status: readyStatus({ storage: "api", auth: { required: true, signed_in: true }, me: ada }),
      commands: {
        get_avatar: () => null,
        account_usage: () => ({ cost: "$3.10", calls: 42 }),
        billing_status: () => record,
        open_billing: () => null,
        export_my_data: () => new Promise((resolve) => downloads.push(resolve)),
      },
    });
    await start(s.page, "/js/commands/my-account.js", "cmdMyAccount");
    await until(s.page, () => !!document.querySelector("#card .credit-rows"));
    const rows = await s.page.evaluate(() =>
      [...document.querySelectorAll("#card .credit-rows tr")].map((r) => r.textContent),
    );
    assert.deepEqual(rows, ["PlanPro · ends on 2027-01-31", "Credit left$7.00", "From your plan$5.00", "Bought$2.00"]);
    await s.page.click("#card .add-credit");
    await waitFor(() => calls(s, "open_billing").length === 1);

    await s.page.click("#card .download-data");
    await waitFor(() => downloads.length === 1);
    await until(s.page, () => document.querySelector("#card .download-data")?.disabled);
    assert.match(await cardText(s.page), /Preparing your data…/);
    await s.page.click("#card .download-data", { force: true });
    assert.equal(calls(s, "export_my_data").length, 1);
    downloads[0]("/home/ada/brelin-my-data-2026-12-15.zip");
    await until(s.page, () => document.querySelector("#card .download-data")?.disabled === false);
    await until(s.page, () => document.getElementById("caption").textContent.includes("brelin-my-data-2026-12-15.zip"));
    await s.page.click("#card .download-data");
    await waitFor(() => downloads.length === 2);
    downloads[1](null);  // the person cancelled the dialog
    await until(s.page, () => document.querySelector("#card .download-data")?.disabled === false);
    await s.page.click("#card .close");
    await outcome(s.page);
    await s.close();
  });

  test("the credit is asked for again every 5 minutes, on focus and for another account; the card follows it", async () => {
    let balance = "$7.00";
    const signedIn = (email) =>
      readyStatus({
        storage: "api",
        storage_location: "https://brelin.example",
        auth: { required: true, signed_in: true },
        me: { ...ada, email },
      });
    const s = await bootStage(browser(), {
      status: signedIn(ada.email),
      commands: { get_avatar: () => null, account_usage: () => null, billing_status: () => ({ ...record, balance }) },
    });
    const asked = () => calls(s, "billing_status").length;
    await waitFor(() => asked() === 1);
    await start(s.page, "/js/commands/my-account.js", "cmdMyAccount");
    const shownBalance = () => document.querySelector("#card .credit-balance td")?.textContent;
    await until(s.page, () => document.querySelector("#card .credit-balance td")?.textContent === "$7.00");
    assert.equal(asked(), 2);

    // The boot's watch comes round 5 minutes after it started, not before.
    balance = "$12.00";
    await s.tick(290000);
    assert.equal(asked(), 2);
    await s.tick(15000);
    await waitFor(() => asked() === 3);
    await until(s.page, () => document.querySelector("#card .credit-balance td")?.textContent === "$12.00");

    // Back in front after paying in the browser: asked at once; the clock then runs on from there.
    balance = "$22.00";
    await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => asked() === 4);
    await until(s.page, () => document.querySelector("#card .credit-balance td")?.textContent === "$22.00");
    await s.tick(300000);
    await waitFor(() => asked() === 5);
    assert.equal(await s.page.evaluate(shownBalance), "$22.00");

    // A status for the same account asks nothing; another account, or a library on this computer, asks again
    // (the latter without the back end: nothing is sold there).
    const setStatus = (value) =>
      s.page.evaluate(async (value) => (await import("/js/core/api.js")).setStatus(value), value);
    await setStatus(signedIn(ada.email));
    await setStatus(signedIn("grace@example.com"));
    await waitFor(() => asked() === 6);
    await setStatus(readyStatus());
    await until(s.page, () => !document.querySelector("#card .credit-rows, #card .add-credit"));
    assert.equal(asked(), 6);
    await s.page.keyboard.press("Escape");
    await outcome(s.page);
    await s.close();
  });

  test("a library that sells no credit shows no credit rows", async () => {
    const s = await bootStage(browser(), {
      status: readyStatus({ storage: "api", auth: { required: true, signed_in: true }, me: ada }),
      commands: { get_avatar: () => null, account_usage: () => null, billing_status: () => ({ payments: false }) },
    });
    await start(s.page, "/js/commands/my-account.js", "cmdMyAccount");
    await until(s.page, () => !!document.querySelector("#card .download-data"));
    assert.equal(await s.page.evaluate(() => !!document.querySelector("#card .credit-rows, #card .add-credit")), false);
    await s.page.click("#card .close");
    await outcome(s.page);
    await s.close();
  });

  test("the out-of-credit card comes after a refusal, at most once a minute", async () => {
    let opening = "ok";
    const s = await bootStage(browser(), {
      commands: {
        billing_status: () => record,
        account_usage: () => ({ cost: "$9.90", calls: 120 }),
        open_billing: () => {
          if (opening !== "ok") throw opening;
          return null;
        },
      },
    });
    const refuse = () =>
      s.page.evaluate(async () => {
        const { flash } = await import("/js/stage/layout.js");
        flash("You are out of Brelin credit. Add credit to go on.", true);
      });
    await refuse();
    await until(s.page, () => !!document.querySelector("#card .out-of-credit"));
    const text = await cardText(s.page);
    assert.match(text, /You are out of credit/);
    assert.match(text, /Credit left\$7\.00/);
    assert.match(text, /\$9\.90 for 120 model calls/);
    opening = "The server sent no billing page.";
    await s.page.click("#card .add-credit");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.match(await cardText(s.page), /The server sent no billing page\./);
    opening = "ok";
    await s.page.click("#card .add-credit");
    await until(s.page, () => document.getElementById("overlay").hidden);
    assert.equal(calls(s, "billing_status").length, 1);

    // Within the minute the offer asks nothing and shows nothing.
    const offer = () => s.page.evaluate(async () => (await import("/js/commands/billing.js")).offerCredit());
    await offer();
    await s.tick(30000);
    await offer();
    assert.equal(calls(s, "billing_status").length, 1);
    assert.equal(await s.page.evaluate(cardOpen), false);

    await s.tick(31000);
    await refuse();
    await waitFor(() => calls(s, "billing_status").length === 2);
    await until(s.page, () => !!document.querySelector("#card .out-of-credit"));
    await s.page.click("#card .close");
    await s.close();
  });
});
