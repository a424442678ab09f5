// The page core in headless Chromium: the call functions' sign-in rule, the asynchronous confirm, the
// password eye and the message box's sizing.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { bootPage, openBrowser, unavailable } from "./browser.mjs";
import { localStatus } from "./test-host.mjs";

describe("page core", { skip: unavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const boot = (options) => bootPage(browser, options);

  // Fails with each of `failures` in turn, then answers "ok".
  const failing = (failures) => {
    let n = 0;
    return () => {
      if (n < failures.length) throw failures[n++];
      return "ok";
    };
  };

  test("a session that ended signs in once and repeats the call once", async () => {
    const commands = {
      once: failing(["signed_out"]),
      twice: failing(["signed_out", "signed_out"]),
      wordy: failing(["signed_out: not signed in to the API server at https://x"]),
      locked: failing(["locked"]),
    };
    const { host, page } = await boot({ commands, status: localStatus({ storage: "api", auth: { required: true, signed_in: true } }) });
    const statusReads = () => host.calls.filter((c) => c.cmd === "get_status").length;
    const before = statusReads();
    const results = await page.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const settle = (p) => p.then((v) => ["ok", v], (e) => ["failed", e]);
      return [await settle(call("once")), await settle(call("twice")), await settle(call("wordy")), await settle(call("locked"))];
    });
    assert.deepEqual(results, [
      ["ok", "ok"],
      ["failed", "signed_out"],
      ["failed", "signed_out: not signed in to the API server at https://x"],
      ["failed", "locked"],
    ]);
    assert.equal(statusReads() - before, 2, "one sign-in for each of the two calls that ended with signed_out");
    assert.equal(host.calls.filter((c) => c.cmd === "wordy").length, 1);
    await page.close();
    await host.close();
  });

  test("signed_out before anyone signed in fails at once; callQuietly never signs in", async () => {
    const commands = { once: failing(["signed_out", "signed_out"]) };
    const { host, page } = await boot({ commands, status: localStatus({ storage: "api", auth: { required: true, signed_in: false } }) });
    const before = host.calls.length;
    const results = await page.evaluate(async () => {
      const { call, callQuietly } = await import("/js/core/api.js");
      const { errText } = await import("/js/core/i18n.js");
      return [await call("once").catch((e) => errText(e)), await callQuietly("once").catch((e) => e)];
    });
    assert.deepEqual(results, ["That needs an account. Press Get started to make one.", "signed_out"]);
    // The menu bar is built after the first screen, and its recent apps and groups lists ask on their own time,
    // maybe meanwhile; those are not these calls.
    const made = host.calls.slice(before).map((c) => c.cmd).filter((cmd) => cmd !== "group_call" && cmd !== "list_app_briefs");
    assert.deepEqual(made, ["once", "once"]);
    await page.close();
    await host.close();
  });

  test("callBytes sends the bytes with the token header; a given header wins", async () => {
    const commands = { extract_text: (body) => ({ size: body.length }) };
    const { host, page } = await boot({ commands });
    const answer = await page.evaluate(async () => {
      const { callBytes } = await import("/js/core/api.js");
      return callBytes("extract_text", new Uint8Array([1, 2, 3]), { "x-name": encodeURIComponent("a b.txt") });
    });
    assert.deepEqual(answer, { size: 3 });
    const sent = host.calls.find((c) => c.cmd === "extract_text");
    assert.equal(sent.headers["content-type"], "application/octet-stream");
    assert.equal(sent.headers["x-name"], "a%20b.txt");
    assert.match(sent.headers["x-token"], /^test-token-/);
    await page.close();
    await host.close();
  });

  test("role tests with no status and with a guest", async () => {
    const { host, page } = await boot({});
    const roles = await page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      const names = ["canCreateApps", "canUseModel", "canChat", "canUseTools", "canChangeModel", "isAdmin", "canPickModel", "canPickEffort"];
      const read = () => Object.fromEntries(names.map((n) => [n, api[n]()]));
      const saved = api.status;
      api.setStatus(null);
      const none = { role: api.role(), ...read() };
      api.setStatus({ role: "guest" });
      const guest = read();
      api.setStatus({ role: "user", provider: "anthropic", official_login: true, own_login: true });
      const own = { canPickModel: api.canPickModel(), canPickEffort: api.canPickEffort() };
      api.setStatus(saved);
      return { none, guest, own };
    });
    assert.deepEqual(roles.none, {
      role: "administrator", canCreateApps: true, canUseModel: true, canChat: true, canUseTools: true,
      canChangeModel: true, isAdmin: true, canPickModel: true, canPickEffort: false,
    });
    assert.ok(Object.values(roles.guest).every((v) => v === false));
    assert.deepEqual(roles.own, { canPickModel: true, canPickEffort: true });
    await page.close();
    await host.close();
  });

  test("confirm asks the dialog and resolves true only for Ok", async () => {
    const { host, page } = await boot({});
    const answers = ["accept", "dismiss"];
    page.on("dialog", (d) => (answers.shift() === "accept" ? d.accept() : d.dismiss()));
    const results = await page.evaluate(async () => [await window.confirm("Sure?"), await window.confirm("Really?")]);
    assert.deepEqual(results, [true, false]);
    await page.close();
    await host.close();
  });

  test("the password eye switches once per click, however often it is wired", async () => {
    const { host, page } = await boot({});
    const states = await page.evaluate(async () => {
      const { passwordField, wireEyes, card, overlay } = await import("/js/core/dom.js");
      overlay.hidden = false;
      card.innerHTML = passwordField('<input type="password" value="secret">');
      wireEyes(card);
      wireEyes(card);
      const input = card.querySelector("input");
      const eye = card.querySelector(".eye");
      const read = () => [input.type, eye.getAttribute("aria-pressed"), eye.getAttribute("aria-label"), document.activeElement === input];
      const out = [read()];
      eye.click();
      out.push(read());
      eye.click();
      out.push(read());
      return out;
    });
    assert.deepEqual(states, [
      ["password", "false", "Show password", false],
      ["text", "true", "Hide password", true],
      ["password", "false", "Show password", true],
    ]);
    await page.close();
    await host.close();
  });

  test("the message box grows to 200 px; send is enabled by text or a busy task", async () => {
    const { host, page } = await boot({});
    const result = await page.evaluate(async () => {
      const { setInput, autosize } = await import("/js/core/util.js");
      const { input, send } = await import("/js/core/dom.js");
      const { front } = await import("/js/stage/tasks.js");
      setInput("line\n".repeat(40));
      const tall = [input.style.height, send.disabled];
      setInput("   ");
      const blank = send.disabled;
      front.busy = true;
      autosize();
      const busy = send.disabled;
      front.busy = false;
      return { tall, blank, busy };
    });
    assert.deepEqual(result, { tall: ["200px", false], blank: true, busy: false });
    await page.close();
    await host.close();
  });

  // A page laid out while its window was hidden measured the box at no width: once the box has its width,
  // its height follows the text at that width.
  test("the message box fits its text again when its width changes", async () => {
    const { host, page } = await boot({});
    const heights = await page.evaluate(async () => {
      const { setInput } = await import("/js/core/util.js");
      const { input } = await import("/js/core/dom.js");
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const squeeze = "flex: 0 0 2px; width: 2px; min-width: 0; max-width: 2px";
      input.style.cssText += ";" + squeeze;
      await frame();
      setInput("a b c d e f g h i j k l m n o p q r s t u v w x y z");
      const squeezed = parseFloat(input.style.height);
      for (const name of ["flex", "width", "min-width", "max-width"]) input.style.removeProperty(name);
      await frame();
      return { squeezed, wide: parseFloat(input.style.height) };
    });
    assert.equal(heights.squeezed, 200);
    assert.ok(heights.wide < 80, JSON.stringify(heights));
    await page.close();
    await host.close();
  });

  test("the browser shim's addresses of generated apps", async () => {
    const { host, page } = await boot({});
    const port = new URL(host.url).port;
    const src = await page.evaluate(() => [window.__BRELIN__.core.convertFileSrc("a1", "widget"), window.__BRELIN__.core.convertFileSrc("a1", "asset")]);
    assert.deepEqual(src, [`http://a1.widget.127.0.0.1:${port}/a1`, "a1"]);
    await page.close();
    await host.close();
  });
});
