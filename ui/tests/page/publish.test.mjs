// Publishing and sharing the app on screen in headless Chromium against the test host: the publish dialog (the
// name on the web first, then the page), its preview and what the preview answers, a refusal shown as its
// text, unpublishing, the share button with its menu and the rating bar, and making an app public.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, putApp, runCommand, serverStatus, standIn, waitCaption } from "./sharing-kit.mjs";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const PICTURES = [
  { key: "file:3", kind: "file", name: "<b>sun</b>.png", size: 2048, checked: true },
  { key: "web:https://pics.example/moon.jpg", kind: "web", name: "https://pics.example/moon.jpg", size: null, checked: true },
];
const status = (over = {}) => ({
  handle: "ada",
  suggested: "clock",
  handle_suggestion: "ada-l",
  title: "Clock",
  pages: [{ slug: "Clock", title: "Old clock", published_at: 1, url: "https://site.example/ada/Clock", gun: null }],
  site: "https://site.example/",
  pictures: PICTURES,
  choose: false,
  left_out: 0,
  kept: true,
  limit: 52428800,
  shared: null,
  gun: false,
  ...over,
});
const PUBLISHED = { slug: "clock", title: "Clock", published_at: 2, url: "https://site.example/ada/clock", app: "uid-1", gun: false };

const open = (page, cmd) => runCommand(page, cmd);
// The shared-data layer's owner key and the publishing of a page's space, recorded in window.__shared.
const sharedStandIns = standIn("/js/data/shared.js", {
  ownerPub: `async () => "pub-ada"`,
  publishSpace: `async (space) => void (window.__shared ||= []).push(["publishSpace", JSON.parse(JSON.stringify(space))])`,
});
const sizeText = (page, n) => page.evaluate(async (n) => (await import("/js/core/util.js")).sizeText(n), n);

describeStage("publishing", (browser) => {
  test("the name on the web comes first, then the page goes up with the ticked pictures", async () => {
    let handle = null;
    const s = await bootStage(browser(), {
      commands: {
        publish_status: () => status({ handle }),
        publish_set_handle: (args) => (handle = args.handle),
        publish_picture_preview: () => PNG,
        publish_current_app: () => PUBLISHED,
      },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-handle"));
    assert.equal(await s.page.inputValue("#card .publish-handle"), "ada-l");
    assert.equal(await s.page.textContent("#card .publish-handle-address"), "https://site.example/ada-l/");
    await s.page.fill("#card .publish-handle", "ada");
    await s.page.click("#card .publish-handle-go");
    await until(s.page, () => !!document.querySelector("#card .publish-slug"));
    assert.deepEqual(callsOf(s, "publish_set_handle").map((c) => c.args.handle), ["ada"]);
    assert.equal(callsOf(s, "publish_status").length, 2);
    const form = await s.page.evaluate(() => ({
      slug: document.querySelector("#card .publish-slug").value,
      title: document.querySelector("#card .publish-title").value,
      address: document.querySelector("#card .publish-address").textContent,
      replaces: document.querySelector("#card .publish-replaces").textContent,
      names: [...document.querySelectorAll("#card .publish-picture-name")].map((e) => e.textContent),
      markup: !!document.querySelector("#card .publish-picture-name b"),
      sizes: [...document.querySelectorAll("#card .publish-picture-size")].map((e) => e.textContent),
    }));
    assert.deepEqual(form, {
      slug: "clock",
      title: "Clock",
      address: "https://site.example/ada/clock",
      replaces: "This replaces your page “Clock”.",
      names: ["<b>sun</b>.png", "https://pics.example/moon.jpg"],
      markup: false,
      sizes: ["2.0 KB", "size unknown"],
    });
    // The thumbnails come one after another.
    await until(s.page, () => [...document.querySelectorAll("#card .publish-thumb")].every((i) => i.src.startsWith("data:image/")));
    await s.page.uncheck('#card .publish-picture[data-key="web:https://pics.example/moon.jpg"] .publish-pick');
    await s.page.fill("#card .publish-title", "  My clock ");
    await s.page.click("#card .publish-go");
    await until(s.page, () => !!document.querySelector("#card .publish-url"));
    const sent = callsOf(s, "publish_current_app")[0].args;
    assert.deepEqual(
      { ...sent, token: undefined },
      { token: undefined, task: sent.task, slug: "clock", title: "My clock", pictures: ["file:3"] },
    );
    assert.equal(typeof sent.task, "number");
    assert.equal(await s.page.textContent("#card .publish-url"), "https://site.example/ada/clock");
    assert.equal(await s.page.textContent("#card .card-head"), "“Clock” is on the web");
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("a refusal of the back end shows as its text and the dialog stays; too many bytes keep Publish off", async () => {
    let refusal = "“sun.png”: too large to publish (12 MB; the limit is 10 MB).";
    const s = await bootStage(browser(), {
      commands: {
        publish_status: () => status({ limit: 3000 }),
        publish_picture_preview: () => {
          throw "A picture you chose is no longer there.";
        },
        publish_current_app: () => {
          throw refusal;
        },
      },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-go"));
    // 2 KB fits in 3000 bytes; the web picture has no size.
    assert.equal(await s.page.isDisabled("#card .publish-go"), false);
    assert.equal(await s.page.textContent("#card .publish-total"), `2.0 KB of ${await sizeText(s.page, 3000)}`);
    await s.page.click("#card .publish-go");
    await until(s.page, () => document.querySelector("#card > .card-error")?.hidden === false);
    assert.equal(await s.page.textContent("#card > .card-error"), refusal);
    assert.equal(await s.page.isDisabled("#card .publish-go"), false);
    assert.equal(await s.page.evaluate(cardOpen), true);
    await s.close();

    // With more bytes than the limit, Publish and Preview wait for an unticked picture.
    const t = await bootStage(browser(), {
      commands: {
        publish_status: () => status({ limit: 1000 }),
        publish_picture_preview: () => PNG,
      },
    });
    await putApp(t.page);
    await open(t.page, "/app-publish-to-web");
    await until(t.page, () => !!document.querySelector("#card .publish-go"));
    assert.equal(await t.page.isDisabled("#card .publish-go"), true);
    assert.equal(await t.page.isDisabled("#card .publish-preview"), true);
    assert.equal(
      await t.page.textContent("#card .publish-too-large"),
      `Together the pictures are too large (2.0 KB; the limit is ${await sizeText(t.page, 1000)}). Untick some.`,
    );
    await t.page.uncheck('#card .publish-picture[data-key="file:3"] .publish-pick');
    assert.equal(await t.page.isDisabled("#card .publish-go"), false);
    await t.close();
  });

  test("without a server set up, publishing says why; a local library refuses Make public", async () => {
    const s = await bootStage(browser(), {
      commands: {
        publish_status: () => {
          throw "Accounts need a Brelin server, and none is set up.";
        },
      },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await waitCaption(s.page, /^Publishing needs a Brelin server, and none is set up\.$/);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await open(s.page, "/app-make-public");
    await waitCaption(s.page, /^Sharing needs a Brelin server: this library is only on this computer\.$/);
    assert.equal(callsOf(s, "set_current_app_public").length, 0);
    // Neither the share menu nor the menu bar offers it on this library.
    const offered = await s.page.evaluate(async () => (await import("/js/commands/registry.js")).isAvailable("/app-make-public"));
    assert.equal(offered, false);
    await s.close();
  });

  test("an app with shared data: the owner's key goes along and the page's space is published with its switches", async () => {
    let answer = status({ pictures: [], shared: { collections: { votes: { add: "anyone" } } }, gun: true });
    const s = await bootStage(browser(), {
      files: sharedStandIns,
      commands: { publish_status: () => answer, publish_current_app: () => ({ ...PUBLISHED, gun: true }) },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-open"));
    assert.equal(await s.page.isChecked("#card .publish-open"), true);
    await s.page.uncheck("#card .publish-open");
    await s.page.fill("#card .publish-code", " 1234 ");
    await s.page.click("#card .publish-go");
    await until(s.page, () => !!document.querySelector("#card .publish-url"));
    const sent = callsOf(s, "publish_current_app")[0].args;
    assert.equal(sent.gunOwner, "pub-ada");
    assert.deepEqual(sent.pictures, []);
    assert.deepEqual(await s.page.evaluate(() => window.__shared), [
      ["publishSpace", { uid: "uid-1", collections: { votes: { add: "anyone" } }, open: false, code: "1234" }],
    ]);
    await s.page.keyboard.press("Escape");

    // Rules with a fault: said, and the page goes up without a space.
    answer = status({ pictures: [], shared: { error: "votes: <unknown> rule" }, gun: true });
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-shared-error"));
    assert.equal(
      await s.page.textContent("#card .publish-shared-error"),
      "This app’s data rules have a fault, so the page keeps no data: votes: <unknown> rule",
    );
    assert.equal(await s.page.evaluate(() => !!document.querySelector("#card .publish-open")), false);
    await s.page.click("#card .publish-go");
    await waitFor(() => callsOf(s, "publish_current_app").length === 2);
    assert.equal("gunOwner" in callsOf(s, "publish_current_app")[1].args, false);
    await s.close();
  });

  test("a sign-in that lapsed while the dialog was open: the sign-in card, then the dialog again", async () => {
    let signedIn = false;
    const s = await bootStage(browser(), {
      commands: {
        signin_providers: () => [],
        web_auth_password: (args) => ((signedIn = true), args.email),
        publish_status: () => status({ pictures: [] }),
        publish_current_app: () => {
          if (!signedIn) throw "Sign in to your Brelin account to publish an app.";
          return PUBLISHED;
        },
      },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-go"));
    await s.page.click("#card .publish-go");
    await until(s.page, () => !!document.querySelector("#signin-email"));
    await s.page.fill("#signin-email", "ada@example.com");
    await s.page.fill("#signin-password", "pw");
    await s.page.click("#card button[type=submit]");
    await until(s.page, () => !!document.querySelector("#card .publish-go"));
    assert.equal(callsOf(s, "publish_status").length, 2);
    await s.page.click("#card .publish-go");
    await until(s.page, () => !!document.querySelector("#card .publish-url"));
    await s.close();
  });

  test("the preview shows the page in a sandboxed frame and answers its calls from the pictures", async () => {
    const preview = {
      id: "pv-1",
      files: [{ id: 3, name: "sun.png", mime: "image/png", size: 3, created_at: 1, sha256: "ab", data: "AAEC" }],
      folders: [{ folder: "Photos", path: "a/b.txt", mime: "text/plain", size: 2, modified: 1, sha256: "cd", data: "aGk=" }],
      fetched: [{ url: "https://pics.example/moon.jpg", mime: "image/jpeg", size: 1, sha256: "ef", data: "/w==" }],
    };
    const s = await bootStage(browser(), {
      commands: { publish_status: () => status(), publish_picture_preview: () => PNG, publish_preview: () => preview },
    });
    await putApp(s.page);
    await open(s.page, "/app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-preview"));
    await s.page.fill("#card .publish-slug", "sunny");
    await s.page.uncheck('#card .publish-picture[data-key="file:3"] .publish-pick');
    await s.page.click("#card .publish-preview");
    await until(s.page, () => !!document.querySelector("#card .publish-preview-frame"));
    const args = callsOf(s, "publish_preview")[0].args;
    assert.deepEqual(args.pictures, ["web:https://pics.example/moon.jpg"]);
    assert.equal(args.kept, true);
    const frame = await s.page.evaluate(() => {
      const f = document.querySelector("#card .publish-preview-frame");
      return { sandbox: f.getAttribute("sandbox"), page: f.dataset.page, src: f.getAttribute("src") };
    });
    assert.equal(frame.page, "pv-1");
    assert.match(frame.src, /pv-1/);
    assert.doesNotMatch(frame.sandbox, /allow-top-navigation/);
    // Back keeps what the person chose.
    await s.page.click("#card .publish-back");
    await until(s.page, () => !!document.querySelector("#card .publish-slug"));
    assert.equal(await s.page.inputValue("#card .publish-slug"), "sunny");
    assert.equal(await s.page.isChecked('#card .publish-picture[data-key="file:3"] .publish-pick'), false);

    // What the preview answers: saved data from empty, the carried pictures, and refusals counted.
    const answers = await s.page.evaluate(async (preview) => {
      const { previewAnswers } = await import("/js/publish-preview.js");
      const refusedNames = [];
      const host = previewAnswers(preview, { onRefused: (m) => refusedNames.push(m) });
      const ask = async (method, args = {}) => {
        try {
          return { ok: await host.answer(null, {}, method, args) };
        } catch (e) {
          return { error: String(e) };
        }
      };
      return {
        empty: await ask("storage_get", { key: "n" }),
        set: await ask("storage_set", { key: "n", value: { a: 1 } }),
        got: await ask("storage_get", { key: "n" }),
        list: await ask("vfile_list", { mime: "image/" }),
        read: await ask("vfile_read", { id: 3, encoding: "base64" }),
        url: await ask("vfile_url", { id: "3" }),
        missing: await ask("vfile_info", { id: 9 }),
        folder: await ask("folder_read", { folder: "Photos", path: "a/b.txt" }),
        web: await ask("http_request", { url: "https://pics.example/moon.jpg", encoding: "base64" }),
        otherWeb: await ask("http_request", { url: "https://elsewhere.example/" }),
        shared: await ask("shared_list", { collection: "votes" }),
        refused: host.refused(),
        refusedNames,
      };
    }, preview);
    const file = { id: 3, name: "sun.png", mime: "image/png", size: 3, created_at: 1, sha256: "ab" };
    assert.deepEqual(answers, {
      empty: { ok: null },
      set: { ok: null },
      got: { ok: { a: 1 } },
      list: { ok: { count: 1, files: [file] } },
      read: { ok: { content: "AAEC", file } },
      url: { ok: "data:image/png;base64,AAEC" },
      missing: { error: "That picture doesn’t go with the page." },
      folder: { ok: { content: "hi", folder: "Photos", mime: "text/plain", path: "a/b.txt", size: 2 } },
      web: { ok: { body: "/w==", headers: { "content-type": "image/jpeg" }, status: 200 } },
      otherWeb: { error: "A page on the web can’t do this." },
      shared: { error: "A page on the web can’t do this." },
      refused: 2,
      refusedNames: ["http_request", "shared_list"],
    });
    await s.close();
  });

  test("unpublish takes the app's page down on a second click, with its visitors' data when asked", async () => {
    let pages = [{ slug: "Clock", title: "<i>Clock</i>", published_at: 1, url: "https://site.example/ada/Clock", gun: { owner: "o", uid: "u" }, app_id: 7 }];
    const s = await bootStage(browser(), {
      commands: { current_app_pages: () => pages, unpublish_page: () => null },
    });
    await putApp(s.page);
    await open(s.page, "/app-unpublish");
    await until(s.page, () => !!document.querySelector("#card .unpublish-row"));
    assert.equal(await s.page.textContent("#card .unpublish-title"), "<i>Clock</i>");
    await s.page.check("#card .unpublish-data");
    await s.page.click("#card .unpublish-go");
    assert.equal(callsOf(s, "unpublish_page").length, 0);
    await s.page.click("#card .unpublish-go");
    await waitFor(() => callsOf(s, "unpublish_page").length === 1);
    const { token, ...args } = callsOf(s, "unpublish_page")[0].args;
    assert.deepEqual(args, { slug: "Clock", deleteData: true });
    await waitCaption(s.page, /^The page is no longer published\.$/);
    await s.tick(200);
    await until(s.page, () => document.getElementById("overlay").hidden);

    pages = [];
    await open(s.page, "/app-unpublish");
    await waitCaption(s.page, /^“Clock” has no page on the web\.$/);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("make interactive puts its request into the message box", async () => {
    const s = await bootStage(browser());
    await putApp(s.page);
    await open(s.page, "/app-make-interactive");
    await until(s.page, () => document.getElementById("input").value.startsWith("Make this app interactive on the web"));
    await s.close();
  });
});

describeStage("the share button", (browser) => {
  const refresh = (page) => page.evaluate(async () => (await import("/js/share.js")).refreshShare());
  const menuItems = (page) =>
    page.evaluate(() => [...document.querySelectorAll("#sharemenu [role=menuitem]")].map((b) => b.textContent));

  test("hidden without a saved app; its menu follows the app's state and closes on Escape and outside", async () => {
    let isPublic = false;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: { current_app_public: () => isPublic, current_app_rating: () => null, current_app_pages: () => [] },
    });
    await refresh(s.page);
    assert.equal(await s.page.isHidden("#share"), true);
    await putApp(s.page);
    await refresh(s.page);
    assert.equal(await s.page.isHidden("#share"), false);
    assert.equal(await s.page.getAttribute("#share", "aria-label"), "Share");
    await s.page.click("#share");
    assert.equal(await s.page.getAttribute("#share", "aria-expanded"), "true");
    assert.deepEqual(await menuItems(s.page), [
      "Make public…", "Publish to the web", "Make interactive…", "Unpublish", "My published apps…", "Send to…",
      "Who has its data…", "Send by email…",
    ]);
    assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Make public…");
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.isHidden("#sharemenu"), true);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "share");

    isPublic = true;
    await refresh(s.page);
    assert.equal(await s.page.evaluate(() => document.getElementById("share").classList.contains("public")), true);
    await s.page.click("#share");
    const items = await menuItems(s.page);
    assert.equal(items.includes("Make public…"), false);
    assert.equal(items[0], "Make private");
    await s.page.mouse.click(5, 5);
    assert.equal(await s.page.isHidden("#sharemenu"), true);

    // Busy: the button does nothing.
    await s.page.evaluate(async () => ((await import("/js/stage/tasks.js")).front.busy = true));
    await s.page.click("#share");
    assert.equal(await s.page.isHidden("#sharemenu"), true);
    await s.page.evaluate(async () => ((await import("/js/stage/tasks.js")).front.busy = false));

    // Nothing to share (the back end's null): hidden again.
    isPublic = null;
    await refresh(s.page);
    assert.equal(await s.page.isHidden("#share"), true);
    await s.close();
  });

  test("a new role alone brings the button up to date: a guest has none, a member's comes back", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: { current_app_public: () => false, current_app_rating: () => null, current_app_pages: () => [] },
    });
    await putApp(s.page);
    await refresh(s.page);
    assert.equal(await s.page.isHidden("#share"), false);
    const roleBecomes = (role) =>
      s.page.evaluate(async (role) => {
        const api = await import("/js/core/api.js");
        api.setStatus({ ...api.status, role });
      }, role);
    await roleBecomes("guest");
    await until(s.page, () => document.getElementById("share").hidden);
    await roleBecomes("member");
    await until(s.page, () => !document.getElementById("share").hidden);
    await s.close();
  });

  test("an app shown with its library id brings the button; an app not saved yet and an empty stage do not", async () => {
    const s = await bootStage(browser(), { commands: { current_app_public: () => false } });
    const frontApp = () => s.page.evaluate(async () => (await import("/js/stage/tasks.js")).front.appId);
    await s.push("agent://render", { task: 1, id: "p1", title: "Clock", app: null }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await s.tick(600);
    assert.equal(await frontApp(), null);
    assert.equal(await s.page.isHidden("#share"), true);
    await s.push("agent://render", { task: 1, id: "p2", title: "Clock", app: 7 }, async () => (await import("/js/stage/tasks.js")).front.widgetId === "p2");
    await s.tick(600);
    assert.equal(await frontApp(), 7);
    await until(s.page, () => !document.getElementById("share").hidden);
    assert.equal(callsOf(s, "current_app_public").at(-1).args.task, 1);
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      (await import("/js/stage/layout.js")).clearStage(front);
    });
    assert.equal(await frontApp(), null);
    await s.tick(600);
    await until(s.page, () => document.getElementById("share").hidden);
    await s.close();
  });

  test("the page's address heads the menu; an item runs its command", async () => {
    const s = await bootStage(browser(), {
      commands: {
        current_app_public: () => false,
        current_app_pages: () => [{ slug: "clock", title: "Clock", published_at: 1, url: "https://site.example/ada/clock", gun: null, app_id: 7 }],
        publish_status: () => status(),
        publish_picture_preview: () => PNG,
      },
    });
    await putApp(s.page);
    await refresh(s.page);
    await s.page.click("#share");
    await until(s.page, () => !!document.querySelector("#sharemenu .share-page"));
    assert.equal(await s.page.textContent("#sharemenu .share-page"), "https://site.example/ada/clock");
    // A library on this computer has no Make public, Send to or Who has its data.
    assert.equal((await menuItems(s.page)).includes("Make public…"), false);
    await s.page.click("#sharemenu .share-app-publish-to-web");
    await until(s.page, () => !!document.querySelector("#card .publish-slug"));
    assert.equal(await s.page.isHidden("#sharemenu"), true);
    await s.close();
  });

  test("the rating bar: the mean, the stars, the author as text; a star rates", async () => {
    const rating = { owner: "u-bob", id: 5, rating: 3.75, ratings: 4, mine: null, own: false, owner_name: "<i>Bob</i>" };
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: {
        current_app_public: () => false,
        current_app_rating: () => rating,
        rate_public_app: () => null,
        list_app_ratings: () => [],
      },
    });
    await putApp(s.page);
    await refresh(s.page);
    const bar = await s.page.evaluate(() => {
      const r = document.getElementById("rate");
      return {
        hidden: r.hidden,
        avg: r.querySelector(".rate-avg").textContent,
        stars: r.querySelectorAll(".rate-pick [role=radio]").length,
        author: r.querySelector(".rate-author").textContent,
        markup: !!r.querySelector(".rate-author i"),
        by: r.querySelector(".rate-by").hidden,
      };
    });
    assert.deepEqual(bar, { hidden: false, avg: "3.8 (4)", stars: 5, author: "<i>Bob</i>", markup: false, by: false });
    await s.page.click("#rate .rate-pick [role=radio]:nth-child(4)");
    await waitFor(() => callsOf(s, "rate_public_app").length === 1);
    const { token, ...args } = callsOf(s, "rate_public_app")[0].args;
    assert.deepEqual(args, { owner: "u-bob", id: 5, stars: 4, comment: "" });
    // Comments opens the app's reviews in a card.
    await s.page.click("#rate .rate-comment");
    await until(s.page, () => !!document.querySelector("#card .rate-head"));
    assert.equal(await s.page.textContent("#card .rate-head"), "Ratings of “Clock”");
    await waitFor(() => callsOf(s, "list_app_ratings").length === 1);
    const { token: _t, ...asked } = callsOf(s, "list_app_ratings")[0].args;
    assert.deepEqual(asked, { owner: "u-bob", id: 5 });
    await s.close();
  });

  test("a new gallery picture that cannot be taken is said, and nothing is saved", async () => {
    const s = await bootStage(browser(), { commands: { set_current_app_thumb: () => null } });
    await putApp(s.page);
    await s.page.evaluate(async () => (await import("/js/share.js")).takeGalleryShot());
    await waitCaption(s.page, /^Couldn’t take a picture of the app\.$/);
    assert.equal(callsOf(s, "set_current_app_thumb").length, 0);
    await s.close();
  });

  test("make public on a server: the card sends the description and the prompts choice", async () => {
    let isPublic = false;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: {
        current_app_public: () => isPublic,
        current_app_rating: () => null,
        current_app_description: () => "Tells the time",
        set_current_app_public: (args) => (isPublic = args.public),
      },
    });
    await putApp(s.page);
    await refresh(s.page);
    assert.equal(await s.page.evaluate(async () => (await import("/js/share.js")).canMakePublic()), true);
    await open(s.page, "/app-make-public");
    await until(s.page, () => !!document.querySelector("#card .make-public-go"));
    assert.equal(await s.page.inputValue("#card .make-public-description"), "Tells the time");
    await s.page.check("#card .make-public-prompts");
    await s.page.click("#card .make-public-go");
    await waitFor(() => callsOf(s, "set_current_app_public").length === 1);
    const { token, task, ...args } = callsOf(s, "set_current_app_public")[0].args;
    assert.deepEqual(args, { public: true, thumb: null, prompts: true, description: "Tells the time" });
    await waitCaption(s.page, /^“Clock” is public in the gallery\.$/);
    await until(s.page, () => document.getElementById("share").classList.contains("public"));
    assert.equal(await s.page.evaluate(async () => (await import("/js/share.js")).canMakePublic()), false);
    await s.close();
  });
});
