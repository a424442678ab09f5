// Signing in and the account card in headless Chromium against the test host: the password card and its
// refusals, the browser sign-in's waiting card, one card for every call that found the session ended, the
// avatar corner, deleting the account and the create-account card without a server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cardOpen = () => !document.getElementById("overlay").hidden;
const cardText = (page) => page.evaluate(() => document.getElementById("card").textContent);
const calls = (s, cmd) => s.host.calls.filter((c) => c.cmd === cmd);

const ada = { name: "Ada Lovelace", email: "ada@example.com" };
const serverStatus = (over = {}) =>
  readyStatus({ storage: "api", storage_location: "https://brelin.example", auth: { required: true, signed_in: true }, me: ada, ...over });
const signedOut = (over = {}) => serverStatus({ auth: { required: true, signed_in: false }, me: null, ...over });

// Starts a page function without waiting for it; its outcome lands in window.__outcome.
const start = (page, module, fn, arg) =>
  page.evaluate(
    ({ module, fn, arg }) => {
      window.__outcome = undefined;
      import(module).then((m) =>
        m[fn](arg).then(
          (v) => (window.__outcome = { ok: v === undefined ? null : v }),
          (e) => (window.__outcome = { error: String(e && e.message ? e.message : e) }),
        ),
      );
    },
    { module, fn, arg },
  );
const outcome = (page) => until(page, () => window.__outcome, null, { what: "the outcome" });

async function fill(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
}

// A server whose session has ended once the test marks the status signed out: `account_usage` is refused (after
// `onRefusal` settles) until a password sign-in.
const sessionEndedCommands = (onRefusal) => ({
  signin_providers: () => [],
  account_usage: async (args, host) => {
    if (host.state.status.auth.signed_in === false) {
      await onRefusal();
      throw "signed_out";
    }
    return { cost: "$1" };
  },
  auth_password: (args, host) => (host.state.status = serverStatus()),
});

describeStage("sign-in and the account card", (browser) => {
  test("a password sign-in: a refusal stays on the card, the next try signs in", async () => {
    let tries = 0;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: {
        signin_providers: () => ["github"],
        auth_password: (args, host) => {
          if (++tries === 1) throw "Wrong e-mail address or password.";
          host.state.status = serverStatus();
          return host.state.status;
        },
      },
    });
    s.host.state.status = signedOut();
    await start(s.page, "/js/commands/signin.js", "signInIfNeeded");
    await until(s.page, () => !!document.querySelector("#card form.signin"));
    const providers = await s.page.evaluate(() =>
      [...document.querySelectorAll("#card .provider")].map((b) => [b.dataset.provider, b.disabled]),
    );
    assert.deepEqual(providers, [["google", true], ["github", false], ["apple", true]]);
    await fill(s.page, { "signin-email": "ada@example.com", "signin-password": "wrong" });
    await s.page.click("#card button[type=submit]");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.match(await cardText(s.page), /did not match/);
    assert.equal(await s.page.evaluate(() => document.querySelector("#signin-email").value), "ada@example.com");
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.evaluate(cardOpen), true, "the library's sign-in card must be answered");

    await fill(s.page, { "signin-password": "right" });
    await s.page.click("#card button[type=submit]");
    assert.deepEqual(await outcome(s.page), { ok: true });
    assert.equal(await s.page.evaluate(cardOpen), false);
    const sent = calls(s, "auth_password").map((c) => ({ ...c.args, token: undefined, language: undefined }));
    assert.deepEqual(sent[1], { email: "ada@example.com", password: "right", name: "", register: false, token: undefined, language: undefined });
    await s.close();
  });

  test("the waiting card polls one at a time and cancels when closed", async () => {
    let inFlight = 0;
    let most = 0;
    const s = await bootStage(browser(), {
      status: readyStatus(),
      commands: {
        signin_providers: () => ["google", "github", "apple"],
        auth_begin: () => ({ code: "ABCD" }),
        auth_cancel: () => null,
        auth_poll: async () => {
          most = Math.max(most, ++inFlight);
          await sleep(150);
          inFlight--;
          return null;
        },
      },
    });
    await start(s.page, "/js/commands/signin.js", "webSignIn", false);
    await until(s.page, () => !!document.querySelector("#card .provider:not([disabled])"));
    await s.page.click('#card .provider[data-provider="github"]');
    await until(s.page, () => document.querySelector("#card .signin-code")?.textContent === "ABCD");
    for (let i = 0; i < 6; i++) {
      await s.tick(1500);
      await sleep(60);
    }
    await waitFor(() => inFlight === 0);
    assert.ok(calls(s, "auth_poll").length >= 2, "it polls");
    assert.equal(most, 1, "never two polls at once");
    assert.deepEqual(calls(s, "auth_begin").map((c) => c.args.provider), ["github"]);

    await s.page.click("#card .cancel");
    await waitFor(() => calls(s, "auth_cancel").length === 1);
    const polled = calls(s, "auth_poll").length;
    await s.tick(6000);
    await sleep(200);
    assert.ok(calls(s, "auth_poll").length <= polled + 1, "polling stops once the card is closed");
    await until(s.page, () => !!document.querySelector("#card form.signin"));
    await s.page.click("#card .close");
    assert.deepEqual(await outcome(s.page), { ok: null });
    await s.close();
  });

  test("calls that found the session ended share one sign-in card and are sent again", async () => {
    let refused = 0;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: sessionEndedCommands(() => refused++),
    });
    s.host.state.status = signedOut();
    await s.page.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      window.__both = Promise.all([call("account_usage"), call("account_usage")]).then((v) => (window.__done = v));
    });
    await until(s.page, () => !!document.querySelector("#card form.signin"));
    await waitFor(() => refused === 2);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card form.signin").length), 1);
    await fill(s.page, { "signin-email": "ada@example.com", "signin-password": "pw" });
    await s.page.click("#card button[type=submit]");
    const done = await until(s.page, () => window.__done);
    assert.deepEqual(done, [{ cost: "$1" }, { cost: "$1" }]);
    assert.equal(calls(s, "auth_password").length, 1);
    await s.close();
  });

  test("a refusal that comes back after the sign-in card has read the status still shares that card", async () => {
    let refused = 0;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      // The second refusal is held until the first call's sign-in has read the signed-out status.
      commands: sessionEndedCommands(async () => {
        if (refused++ === 1) await waitFor(() => calls(s, "get_status").length >= 1);
      }),
    });
    s.host.calls.length = 0;
    s.host.state.status = signedOut();
    await s.page.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const both = [call("account_usage"), call("account_usage")].map((p) => p.catch((e) => ({ failed: String(e) })));
      Promise.all(both).then((v) => (window.__done = v));
    });
    await until(s.page, () => !!document.querySelector("#card form.signin"));
    await waitFor(() => refused === 2);
    await fill(s.page, { "signin-email": "ada@example.com", "signin-password": "pw" });
    await s.page.click("#card button[type=submit]");
    assert.deepEqual(await until(s.page, () => window.__done), [{ cost: "$1" }, { cost: "$1" }]);
    assert.equal(calls(s, "auth_password").length, 1);
    await s.close();
  });

  test("the avatar shows the initials, then the picture, and hides after sign-out", async () => {
    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    let picture = null;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: {
        get_avatar: () => picture,
        sign_out: (args, host) => (host.state.status = signedOut()),
      },
    });
    await s.page.evaluate(async () => {
      const { initAvatar } = await import("/js/core/avatar.js");
      const { setStatus } = await import("/js/core/api.js");
      initAvatar(() => {});
      setStatus(await (await import("/js/core/api.js")).callQuietly("get_status"));
    });
    await until(s.page, () => document.querySelector("#avatar .initials")?.textContent === "AL");
    assert.equal(await s.page.evaluate(() => document.getElementById("avatar").hidden), false);
    picture = png;
    await s.page.evaluate(async () => (await import("/js/core/avatar.js")).refreshAvatar());
    await until(s.page, () => document.querySelector("#avatar img")?.getAttribute("src")?.startsWith("data:image/png"));

    await s.page.evaluate(async () => (await import("/js/commands/signin.js")).cmdSignOut());
    await until(s.page, () => document.getElementById("avatar")?.hidden === true);
    assert.equal(calls(s, "sign_out").length, 1);
    await s.close();
  });

  test("deleting the account waits for the typed address", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: {
        get_avatar: () => null,
        account_usage: () => ({ cost: "$2.50", calls: 7, models: [{ model: "m1", calls: 7, input: 10, output: 4, cost: "$2.50" }], months: [{ month: "2026-12", cost: "$2.50" }] }),
        delete_account: (args, host) => (host.state.status = signedOut()),
      },
    });
    await s.page.evaluate(async () => {
      const { setStatus, callQuietly } = await import("/js/core/api.js");
      setStatus(await callQuietly("get_status"));
    });
    await start(s.page, "/js/commands/my-account.js", "cmdMyAccount");
    await until(s.page, () => !!document.querySelector("#card .account"));
    assert.match(await cardText(s.page), /\$2\.50 for 7 model calls/);
    assert.match(await cardText(s.page), /2026-12/);
    await s.page.click("#card .ask-delete");
    const disabled = () => s.page.evaluate(() => document.querySelector("#card .delete").disabled);
    assert.equal(await disabled(), true);
    await s.page.fill("#delete-email", "someone@example.com");
    assert.equal(await disabled(), true);
    await s.page.fill("#delete-email", "  ADA@example.com ");
    assert.equal(await disabled(), false);
    assert.equal(calls(s, "delete_account").length, 0);
    await s.page.click("#card .delete");
    assert.deepEqual(await outcome(s.page), { ok: null });
    assert.deepEqual(calls(s, "delete_account").map((c) => c.args.email), ["ADA@example.com"]);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("without a server address the create-account card says so and sends nothing", async () => {
    const s = await bootStage(browser(), {
      status: readyStatus(),
      commands: { signin_providers: () => { throw "Accounts need a Brelin server, and none is set up."; } },
    });
    await start(s.page, "/js/commands/signin.js", "webSignIn", true);
    await until(s.page, () => !!document.querySelector("#card form.signin"));
    assert.match(await cardText(s.page), /Accounts need a Brelin server, and none is set up\./);
    const state = await s.page.evaluate(() => ({
      submit: document.querySelector("#card button[type=submit]").disabled,
      providers: [...document.querySelectorAll("#card .provider")].every((b) => b.disabled),
      name: !!document.querySelector("#signin-name"),
    }));
    assert.deepEqual(state, { submit: true, providers: true, name: true });
    await s.page.keyboard.press("Escape");
    assert.deepEqual(await outcome(s.page), { ok: null });
    assert.equal(calls(s, "web_auth_password").length, 0);
    await s.close();
  });

  test("a web password sign-in answers the address and says who signed in", async () => {
    let tries = 0;
    const s = await bootStage(browser(), {
      status: readyStatus(),
      commands: {
        signin_providers: () => ["google"],
        web_auth_password: (args) => {
          if (++tries === 1) throw "An account with this e-mail address exists already.";
          return args.email;
        },
      },
    });
    await start(s.page, "/js/commands/signin.js", "webSignIn", true);
    await until(s.page, () => !!document.querySelector("#signin-name"));
    await fill(s.page, { "signin-name": "Ada", "signin-email": "ada@example.com", "signin-password": "pw", "signin-invite": " X " });
    await s.page.click("#card button[type=submit]");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.match(await cardText(s.page), /exists already/);
    await fill(s.page, { "signin-password": "pw" });
    await s.page.click("#card button[type=submit]");
    assert.deepEqual(await outcome(s.page), { ok: { email: "ada@example.com" } });
    const last = calls(s, "web_auth_password").at(-1).args;
    assert.equal(last.register, true);
    assert.equal(last.invite, "X");
    assert.equal(last.name, "Ada");
    await s.close();
  });
});
