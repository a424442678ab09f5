// The host page booting in headless Chromium against the loopback test host.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { bootPage, openBrowser, unavailable } from "./browser.mjs";
import { localStatus, startTestHost } from "./test-host.mjs";
import { heldLooks } from "./stage-kit.mjs";

describe("host page boot", { skip: unavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  // Every host this file starts: one a failed test left listening would keep the file from ending until its
  // time bound.
  const hosts = new Set();
  after(async () => {
    for (const h of hosts) await h.close().catch(() => {});
    await browser?.close();
  });

  const boot = async (options) => {
    const booted = await bootPage(browser, options);
    hosts.add(booted.host);
    return booted;
  };
  const hostFor = async (options) => {
    const host = await startTestHost(options);
    hosts.add(host);
    return host;
  };

  // Reduced motion ends every transition at once, a frame later: a screen just revealed must not move its
  // visibility to that frame, or the message box cannot take the focus when the boot gives it.
  for (const [what, prepare] of [
    ["asked for by the system", (page) => page.emulateMedia({ reducedMotion: "reduce" })],
    ["forced in the page", (page) => page.addInitScript(() => localStorage.setItem("moxalt-motion", "on"))],
  ]) {
    test(`with reduced motion ${what}, the message box has the focus once the boot is over`, async () => {
      const host = await hostFor({});
      const page = await browser.newPage();
      await prepare(page);
      await page.goto(host.url);
      await page.evaluate(() => import("/app.js").then((m) => m.booted));
      assert.equal(await page.evaluate(() => window.vqThemes.reducedMotion()), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "input");
      await page.close();
    });
  }

  test("gets the token, reads the status, builds the menu and asks for a model", async () => {
    const { host, page } = await boot({});
    const cmds = host.calls.map((c) => c.cmd);
    assert.equal(cmds[0], "get_session_token");
    assert.ok(cmds.includes("get_status"));
    // In a browser the tray and the widgets' words stay in the page (the shim answers them).
    assert.ok(!cmds.includes("set_tray_labels"));
    assert.ok(host.calls.slice(1).every((c) => !c.args || c.args.token !== undefined), "every later call carries the token");
    await page.waitForSelector("#caption:not([hidden])");
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "input");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("intro-pending")), false);
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  test("with a provider but no model the caption says to choose one", async () => {
    const { host, page } = await boot({ status: localStatus({ provider: "anthropic" }) });
    await page.waitForSelector("#caption:not([hidden])");
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model</code> to choose a model.");
    await page.close();
    await host.close();
  });

  test("a saved language shows its texts where they exist and English elsewhere", async () => {
    const german = 'i18n.add("de", { name: "Deutsch (du)" }, { "composer.placeholder": "Mach heute etwas Neues…" });';
    const empty = 'i18n.add("de", null, {});';
    const files = { "/locales/de/core.js": german };
    for (const area of ["messages", "account", "settings", "library", "publish", "data", "help", "groups"]) files[`/locales/de/${area}.js`] = empty;
    const { host, page } = await boot({ status: localStatus({ language: "de" }), files });
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await page.getAttribute("#input", "placeholder"), "Mach heute etwas Neues…");
    assert.equal(await page.getAttribute("#input", "aria-label"), "Message");
    assert.equal(await page.evaluate(() => window.i18n.t("no.such.key")), "no.such.key");
    // The caption was drawn after the language came into force; German lacks it, so it is English.
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    await page.close();
    await host.close();
  });

  // Lets a test change the page-side API as it is installed (`window.onApi(api)`) and watch or hold each call to
  // the back end (`window.beforeInvoke(cmd)`, awaited before the call goes out), when its own init script, added
  // before this one, defines them.
  const hookApi = () => {
    let given;
    Object.defineProperty(window, "__BRELIN__", {
      configurable: true,
      get: () => given,
      set(value) {
        const invoke = value.core.invoke;
        value.core.invoke = async (cmd, ...rest) => {
          await window.beforeInvoke?.(cmd);
          return invoke(cmd, ...rest);
        };
        window.onApi?.(value);
        given = value;
      },
    });
  };

  test("the first screen does not wait for the menu bar, which comes once it is built", async () => {
    const host = await hostFor({});
    const page = await browser.newPage();
    // The bar's last step (handing it to the window) waits until the test lets it go.
    await page.addInitScript(() => {
      window.onApi = (api) => {
        api.menu.Menu.prototype.setAsWindowMenu = () => new Promise((resolve) => (window.releaseBar = resolve));
      };
    });
    await page.addInitScript(hookApi);
    await page.goto(host.url);
    await page.waitForSelector("#caption:not([hidden])");
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    assert.equal(await page.evaluate(() => document.getElementById("app").classList.contains("booting")), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "input", "the person may type while the bar is on its way");
    const bar = () => page.evaluate(async () => (await import("/js/menu.js")).menuBar()?.children.length ?? 0);
    assert.equal(await bar(), 0);
    await page.waitForFunction(() => typeof window.releaseBar === "function");
    await page.evaluate(() => window.releaseBar());
    await page.waitForFunction(async () => ((await import("/js/menu.js")).menuBar()?.children.length ?? 0) > 0);
    assert.ok((await bar()) >= 5, "the bar has its menus");
    await page.waitForFunction(() => document.activeElement.id === "input");
    await page.close();
    await host.close();
  });

  // Notes what the page had shown when the bar's first item was made, when the tray and the desktop widgets
  // were first given their words, and when the theme lists and the suggestions' data were first asked for:
  // whether it was still booting, and how many frames it had drawn since it settled.
  const watchExtras = () => {
    window.seenAt = {};
    window.settledFrames = 0;
    const count = () => {
      window.settledFrames++;
      requestAnimationFrame(count);
    };
    document.addEventListener("DOMContentLoaded", () => {
      const app = document.getElementById("app");
      new MutationObserver((_, watcher) => {
        if (app.classList.contains("booting")) return;
        watcher.disconnect();
        requestAnimationFrame(count);
      }).observe(app, { attributes: true, attributeFilter: ["class"] });
    });
    const note = (what) => {
      const app = document.getElementById("app");
      window.seenAt[what] ??= { booting: !app || app.classList.contains("booting"), frames: window.settledFrames };
    };
    window.onApi = (api) => {
      const make = api.menu.MenuItem.new;
      api.menu.MenuItem.new = (...args) => (note("menu"), make(...args));
    };
    window.beforeInvoke = (cmd) => {
      if (["set_tray_labels", "desktop_widget_theme", "get_custom_themes", "get_suggest_data"].includes(cmd)) note(cmd);
    };
  };

  test("the bar, the desktop's words, the theme lists and the suggestions wait until the settled page has been drawn", async () => {
    const host = await hostFor({});
    const page = await browser.newPage();
    await page.addInitScript(watchExtras);
    await page.addInitScript(hookApi);
    await page.goto(host.url);
    await page.waitForFunction(async () => ((await import("/js/menu.js")).menuBar()?.children.length ?? 0) >= 5);
    // The caption may come a moment after the bar under load; the bar's timing is what is checked below.
    await page.waitForFunction(() => document.querySelector("#caption .text")?.innerHTML !== "");
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    const seen = await page.evaluate(() => window.seenAt);
    for (const what of ["menu", "set_tray_labels", "desktop_widget_theme", "get_custom_themes", "get_suggest_data"]) {
      assert.ok(seen[what], `${what}: given`);
      assert.equal(seen[what].booting, false, `${what}: after the page settled`);
      assert.ok(seen[what].frames >= 1, `${what}: after the settled page's first frame`);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  test("the vault's state and how the last page ended are asked side by side", async () => {
    const host = await hostFor({ commands: { page_ended: () => null } });
    const page = await browser.newPage();
    // The vault's answer waits (at most 2 s) for the page to ask how the last page ended; asked one after the
    // other's answer, the second question comes only after that wait.
    await page.addInitScript(() => {
      window.beforeInvoke = async (cmd) => {
        if (cmd === "page_ended") window.endedAsked = true;
        if (cmd !== "vault_status") return;
        const since = Date.now();
        while (!window.endedAsked && Date.now() - since < 2000) await new Promise((r) => setTimeout(r, 10));
        window.endedAskedFirst = !!window.endedAsked;
      };
    });
    await page.addInitScript(hookApi);
    await page.goto(host.url);
    await page.evaluate(() => import("/app.js").then((m) => m.booted));
    assert.equal(await page.evaluate(() => window.endedAskedFirst), true);
    assert.equal(host.calls.filter((c) => c.cmd === "page_ended").length, 1, "asked once");
    assert.equal(await page.innerHTML("#caption .text"), "Type <code>/model-login</code> to connect a model.");
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  // Holds the title's and the dock's fade where it starts, the moment the boot settles the page, and notes what
  // the dock held then.
  const holdStartFade = () => {
    document.addEventListener("DOMContentLoaded", () => {
      const app = document.getElementById("app");
      new MutationObserver((_, watcher) => {
        if (app.classList.contains("booting")) return;
        watcher.disconnect();
        window.atSettle = {
          caption: document.querySelector("#caption .text").innerHTML,
          captionShown: !document.getElementById("caption").hidden,
          placeholder: document.getElementById("input").placeholder,
        };
        for (const id of ["title", "dock"]) for (const a of document.getElementById(id).getAnimations()) a.pause();
      }).observe(app, { attributes: true, attributeFilter: ["class"] });
    });
  };

  // The fade's easing (the start's sheet): progress at time fraction x, found by bisection on the curve.
  const fadeAt = (x) => {
    const [x1, y1, x2, y2] = [0.05, 0.9, 0.1, 1];
    const bez = (t, a, b) => 3 * (1 - t) ** 2 * t * a + 3 * (1 - t) * t ** 2 * b + t ** 3;
    let lo = 0, hi = 1;
    for (let i = 0; i < 60; i++) {
      const mid = (lo + hi) / 2;
      if (bez(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return bez((lo + hi) / 2, y1, y2);
  };

  test("the title and dock fade in with the boot's words in place, legible on the fade's first frame", async () => {
    const host = await hostFor({});
    const page = await browser.newPage();
    await page.addInitScript(holdStartFade);
    await page.goto(host.url);
    await page.waitForFunction(() => window.atSettle);
    // The caption is there when the fade starts: it comes in with the dock, never after it.
    assert.deepEqual(await page.evaluate(() => window.atSettle), {
      caption: "Type <code>/model-login</code> to connect a model.",
      captionShown: true,
      placeholder: "Make something new today…",
    });
    for (const selector of ["#title", "#dock"]) {
      const timing = await page.evaluate(
        (s) => document.querySelector(s).getAnimations().map((a) => {
          const t = a.effect.getTiming();
          return [a.transitionProperty, t.duration, t.delay];
        }),
        selector,
      );
      assert.equal(timing.length, 1, `${selector}: one fade`);
      const [property, duration, delay] = timing[0];
      assert.deepEqual([property, duration], ["opacity", 300], `${selector}: a fade of 0.3 s`);
      // It starts about one frame in: its first frame, drawn as it starts, already shows the words, where a
      // fade from nothing would draw a frame of bare background.
      assert.ok(delay <= -10 && delay >= -25, `${selector}: starts ${-delay} ms in`);
      const { out } = await heldLooks(page, selector, ["opacity"], 301, { step: 1 });
      const at = (ms) => out.find((o) => o.ms === ms).look[0];
      assert.ok(at(0) >= 0.5, `${selector}: ${at(0)} on the fade's first frame`);
      // The curve is the fade's own from nothing, one frame on: its length and easing stay.
      for (const ms of [0, 10, 30, 60, 150, 250]) {
        const want = fadeAt((ms - delay) / 300);
        assert.ok(Math.abs(at(ms) - want) < 0.01, `${selector}: ${at(ms)} at ${ms} ms, the curve gives ${want}`);
      }
      assert.ok(at(150) < 1 && at(150) > 0.9, `${selector}: still settling at 150 ms (${at(150)})`);
      assert.equal(at(Math.ceil(300 + delay)), 1, `${selector}: full strength at the end`);
      for (let i = 1; i < out.length; i++) assert.ok(out[i].look[0] >= out[i - 1].look[0], `${selector}: never fades back at ${out[i].ms} ms`);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  test("a card that waits for the person at start has the bar beside it", async () => {
    const cases = [
      // A sign-in left halfway by a restart onto another server comes straight back.
      [
        "sign-in",
        localStatus({ storage: "api", auth: { required: true, signed_in: false } }),
        () => localStorage.setItem("brelin:signin-draft", JSON.stringify({ name: "", email: "ada@example.com", invite: "", at: Date.now() })),
        "#card form.signin",
      ],
    ];
    for (const [name, status, setup, card] of cases) {
      const host = await hostFor({ status });
      const page = await browser.newPage();
      await page.addInitScript(watchExtras);
      await page.addInitScript(hookApi);
      await page.addInitScript(setup);
      await page.goto(host.url);
      await page.waitForSelector(card);
      await page.waitForFunction(async () => ((await import("/js/menu.js")).menuBar()?.children.length ?? 0) > 0);
      const seen = await page.evaluate(() => window.seenAt);
      assert.equal(seen.menu.booting, true, `${name}: the bar is made while the card waits`);
      assert.ok(await page.isVisible(card), `${name}: the card is still up`);
      await page.close();
      await host.close();
    }
  });

  test("a reload shows only the restart message", async () => {
    const { host, page } = await boot({});
    await page.reload();
    await page.waitForFunction(() => document.body.textContent.trim() === "Please restart Brelin.");
    assert.equal(await page.evaluate(() => document.body.children.length), 1);
    await page.close();
    await host.close();
  });

  test("signed out of a server that requires signing in opens without asking to sign in", async () => {
    const status = localStatus({ storage: "api", auth: { required: true, signed_in: false } });
    const { host, page } = await boot({ status });
    const cmds = host.calls.map((c) => c.cmd);
    assert.ok(!cmds.includes("get_suggest_data"), "nothing of a signed-in start runs");
    assert.equal(cmds.filter((c) => c === "get_status").length, 1);
    assert.equal(await page.isHidden("#caption"), true, "no boot caption");
    await page.close();
    await host.close();
  });

  // The status is read once before the first screen unless something changes it on the way: a sign-in, or an
  // unlock after a locked vault refused the first read. Each case gives the reads up to the boot's restore call.
  test("the boot reads the status again only after a sign-in or a refused first read", async () => {
    const signedIn = localStatus({ storage: "api", provider: "anthropic", auth: { required: true, signed_in: true } });
    let reads = 0;
    const cases = [
      ["signed in", { status: localStatus() }, null, ["get_status"], "Type <code>/model-login</code> to connect a model."],
      [
        "a sign-in at start",
        {
          status: localStatus({ storage: "api", auth: { required: true, signed_in: false } }),
          commands: {
            signin_providers: () => [],
            auth_password: (args, host) => (host.state.status = signedIn),
          },
        },
        async (page) => {
          await page.waitForSelector("#card form.signin");
          await page.fill("#signin-password", "right");
          await page.click("#card button[type=submit]");
        },
        ["get_status", "auth_password", "get_status"],
        "Type <code>/model</code> to choose a model.",
      ],
      [
        "a refused first read",
        {
          commands: {
            get_status: (args, host) => {
              if (++reads === 1) throw "locked";
              return host.state.status;
            },
          },
        },
        null,
        ["get_status", "get_status", "get_status"],
        "Type <code>/model-login</code> to connect a model.",
      ],
    ];
    for (const [name, options, act, expected, caption] of cases) {
      const host = await hostFor(options);
      const page = await browser.newPage();
      await page.addInitScript(() =>
        localStorage.setItem("brelin:signin-draft", JSON.stringify({ name: "", email: "ada@example.com", invite: "", at: Date.now() })),
      );
      await page.goto(host.url);
      if (act) await act(page);
      await page.waitForSelector("#caption:not([hidden])");
      const cmds = host.calls.map((c) => c.cmd);
      const upToRestore = cmds.slice(0, cmds.indexOf("page_ended"));
      assert.deepEqual(upToRestore.filter((c) => c === "get_status" || c === "auth_password"), expected, name);
      assert.equal(await page.innerHTML("#caption .text"), caption, name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
      await host.close();
    }
  });

  test("browser-mode calls fail with the server's text, its error field or the status text", async () => {
    const commands = {
      plain_fail: () => {
        throw "plain words";
      },
      field_fail: () => {
        throw { error: "from the error field" };
      },
      empty_fail: () => {
        throw "";
      },
      echo: (args) => args,
    };
    const { host, page } = await boot({ commands });
    const results = await page.evaluate(async () => {
      const { call, invoke } = await import("/js/core/api.js");
      const out = [];
      for (const cmd of ["plain_fail", "field_fail", "empty_fail", "no_such_command", "desktop_widget_add"]) {
        out.push(await call(cmd).then(() => "ok", (e) => e));
      }
      out.push(await invoke("vault_status"));
      out.push(await invoke("open_link", { url: "javascript:alert(1)" }).then(() => "opened", (e) => e));
      out.push(await call("echo", { a: 1, token: "mine" }).then(() => "ok", (e) => e));
      return out;
    });
    assert.deepEqual(results, [
      "plain words",
      "from the error field",
      "Bad Request",
      "Command no_such_command not found",
      "not_on_web",
      { locked: false, mode: "keychain" },
      "Only web and email addresses can be opened.",
      "unauthorized", // a given key wins over the session token
    ]);
    await page.close();
    await host.close();
  });

  test("events from the stream reach every listener in order", async () => {
    const { host, page } = await boot({});
    await page.evaluate(() => {
      window.seen = [];
      const { listen } = window.__BRELIN__.event;
      listen("agent://test", () => {
        throw new Error("a broken handler");
      });
      listen("agent://test", (e) => window.seen.push(["a", e.event, e.payload]));
      return listen("agent://test", (e) => window.seen.push(["b", e.payload]));
    });
    while (host.streamCount() === 0) await new Promise((r) => setTimeout(r, 10));
    host.push("agent://test", { n: 1 });
    await page.waitForFunction(() => window.seen.length === 2);
    assert.deepEqual(await page.evaluate(() => window.seen), [["a", "agent://test", { n: 1 }], ["b", { n: 1 }]]);
    await page.close();
    await host.close();
  });

  // Records every change of the root element's classes from the start of the document.
  const watchRoot = () => {
    window.rootClasses = [];
    new MutationObserver(() => window.rootClasses.push(document.documentElement.className)).observe(document, {
      subtree: true,
      attributes: true,
      attributeFilter: ["class"],
    });
  };

  test("the intro gate: hidden until start-up decides, not at all once seen or without storage", async () => {
    const cases = [
      ["first start", null, true],
      ["intro seen", () => localStorage.setItem("discover.onboard.intro", "1"), false],
      [
        "no storage",
        () =>
          Object.defineProperty(window, "localStorage", {
            get() {
              throw new Error("storage is off");
            },
          }),
        false,
      ],
    ];
    for (const [name, setup, want] of cases) {
      const host = await hostFor();
      const page = await browser.newPage();
      await page.addInitScript(watchRoot);
      if (setup) await page.addInitScript(setup);
      await page.goto(host.url);
      await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
      const classes = await page.evaluate(() => window.rootClasses);
      assert.equal(classes.includes("intro-pending"), want, name);
      assert.equal(await page.evaluate(() => document.documentElement.className), "", `${name}: shown after start-up`);
      await page.close();
      await host.close();
    }
  });
});
