// Sending apps, who has their data, e-mail, the Inbox and the inbox watcher in headless Chromium against the
// test host, with the shared-data operations served as a fake module.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, putApp, runCommand, serverStatus, sharedFiles, waitCaption } from "./sharing-kit.mjs";

const EVIL = "<img src=x onerror=alert(1)>";
const now = () => Math.floor(Date.now() / 1000);
const GUN = { title: "Clock", uid: "uid-1", shared: { collections: { notes: { write: "member" } } }, space: null };
const item = (id, over = {}) => ({ id, from_name: "Bo", from_email: "bo@example.com", title: `App ${id}`, prompt: "p", note: "", sent_at: now(), thumb: null, gun: null, ...over });

async function boot(browser, commands = {}, { status = serverStatus(), init } = {}) {
  const s = await bootStage(browser, {
    status,
    files: sharedFiles,
    init,
    commands: { inbox_list: () => [], group_call: () => ({ invitations: [], requests: [] }), ...commands },
  });
  return s;
}
// A check ends by writing what was told; the next check's timer is set in the same turn of the page's event
// loop. Counting those writes tells when a check has ended, so the clock is moved only once the timer exists.
const countChecks = () => {
  window.__inboxChecks = 0;
  const set = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key, value) {
    if (key === "inbox.told") window.__inboxChecks++;
    return set.call(this, key, value);
  };
};
const checked = (s, n) => until(s.page, (n) => window.__inboxChecks >= n, n);
const setShared = (page, answers) =>
  page.evaluate((src) => {
    window.__sharedAnswers = {};
    for (const [name, body] of Object.entries(src)) window.__sharedAnswers[name] = new Function("...args", body);
  }, answers);

describeStage("inbox and sending", (browser) => {
  test("Send to… with the data box shares the data first and sends the space", async () => {
    const s = await boot(browser(), { gun_current_app: () => GUN, send_current_app: () => null });
    await putApp(s.page);
    await setShared(s.page, { shareWith: 'return { pub: "p2", owner: "mykey" };' });
    await runCommand(s.page, "/send-app");
    await until(s.page, () => document.querySelector("#card .send-to"));
    const go = () => s.page.evaluate(() => document.querySelector("#card .send-go").disabled);
    assert.equal(await go(), true);
    await s.page.fill("#card .send-to", "cy@example");
    assert.equal(await go(), true);
    await s.page.fill("#card .send-to", " cy@example.com ");
    assert.equal(await go(), false);
    await s.page.check("#card .send-share-box");
    await s.page.fill("#card .send-note", "for you");
    await s.page.focus("#card .send-note");
    await s.page.keyboard.press("Enter");
    await waitFor(() => callsOf(s, "send_current_app").length === 1);
    const sent = callsOf(s, "send_current_app")[0].args;
    assert.deepEqual([sent.to, sent.note, sent.gun], ["cy@example.com", "for you", "mykey/uid-1"]);
    assert.deepEqual(await s.page.evaluate(() => window.__shared), [["shareWith", [{ uid: "uid-1", email: "cy@example.com", role: "member", collections: { notes: { write: "member" } } }]]]);
    await waitCaption(s.page, /Sent “Clock” to cy@example\.com\./);
    await s.close();
  });

  test("nobody with that address: the card's sentence and nothing sent; without the box no sharing", async () => {
    const s = await boot(browser(), { gun_current_app: () => GUN, send_current_app: () => null });
    await putApp(s.page);
    await setShared(s.page, { shareWith: 'throw new Error("Nobody with that address uses Brelin sharing on this server yet.");' });
    await runCommand(s.page, "/send-app");
    await until(s.page, () => document.querySelector("#card .send-share-box"));
    await s.page.fill("#card .send-to", "cy@example.com");
    await s.page.check("#card .send-share-box");
    await s.page.click("#card .send-go");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.equal(
      await s.page.textContent("#card .card-error"),
      "Nobody with that address can receive shared data yet: they need to sign in to Brelin on this server once.",
    );
    assert.equal(callsOf(s, "send_current_app").length, 0);
    assert.equal(await s.page.evaluate(() => document.activeElement.className), "send-to");
    await s.page.uncheck("#card .send-share-box");
    await s.page.click("#card .send-go");
    await waitFor(() => callsOf(s, "send_current_app").length === 1);
    assert.equal(callsOf(s, "send_current_app")[0].args.gun, null);
    await s.close();
  });

  test("a copy received with someone else's data can be sent, never its data", async () => {
    const s = await boot(browser(), { gun_current_app: () => ({ ...GUN, space: "theirkey/uid-1" }), send_current_app: () => null });
    await putApp(s.page);
    await setShared(s.page, { ownerPub: 'return "mykey";' });
    await runCommand(s.page, "/send-app");
    await until(s.page, () => document.querySelector("#card .send-to"));
    assert.equal(await s.page.evaluate(() => !!document.querySelector("#card .send-share-box")), false);
    await s.page.keyboard.press("Escape");
    // The person's own space under their key offers the box.
    await s.page.evaluate(() => (window.__sharedAnswers.ownerPub = () => "theirkey"));
    await runCommand(s.page, "/send-app");
    await until(s.page, () => document.querySelector("#card .send-share-box"));
    await s.close();
  });

  test("/app-people: the owner changes a role and stops sharing; a receiver sees roles only", async () => {
    const members = [{ pub: "abcdefghijklmnop", role: "member", name: EVIL }, { pub: "zyxwvutsrqponm", role: "viewer", name: "" }];
    const s = await boot(browser(), { gun_current_app: () => GUN });
    await putApp(s.page);
    await setShared(s.page, {
      membersOf: `return { owner: "mykey", uid: "uid-1", mine: true, members: ${JSON.stringify(members)} };`,
      setRole: 'if (args[2] === "viewer") throw new Error("relay down"); return null;',
      unshare: "return null;",
    });
    await runCommand(s.page, "/app-people");
    await until(s.page, () => document.querySelectorAll("#card .people-row").length === 2);
    const rows = await s.page.evaluate(() => [...document.querySelectorAll("#card .people-row")].map((r) => [r.querySelector(".people-name").textContent, r.querySelector(".people-key").textContent, r.querySelector("select").value]));
    assert.deepEqual(rows, [[EVIL, "abcdefghij", "member"], ["Someone", "zyxwvutsrq", "viewer"]]);
    // A failed change puts the choice back.
    await s.page.selectOption('#card .people-row[data-pub="abcdefghijklmnop"] select', "viewer");
    await waitCaption(s.page, /relay down/);
    assert.equal(await s.page.evaluate(() => document.querySelector('#card .people-row[data-pub="abcdefghijklmnop"] select').value), "member");
    await s.page.selectOption('#card .people-row[data-pub="zyxwvutsrqponm"] select', "member");
    await waitCaption(s.page, /Changed what Someone may do\./);
    const stop = '#card .people-row[data-pub="zyxwvutsrqponm"] .people-stop';
    await s.page.click(stop);
    await s.page.click(stop);
    await until(s.page, () => document.querySelector("#card .people-row.leaving"));
    await s.tick(200);
    await until(s.page, () => document.querySelectorAll("#card .people-row").length === 1);
    const calls = await s.page.evaluate(() => window.__shared.map(([n, a]) => [n, a[0], a.length > 2 ? a[2] : a[1]]));
    assert.deepEqual(calls.slice(1), [["setRole", "uid-1", "viewer"], ["setRole", "uid-1", "member"], ["unshare", "uid-1", "zyxwvutsrqponm"]]);
    await s.page.keyboard.press("Escape");
    await setShared(s.page, { membersOf: `return { owner: "theirkey", uid: "uid-1", mine: false, members: ${JSON.stringify(members)} };` });
    await runCommand(s.page, "/app-people");
    await until(s.page, () => document.querySelectorAll("#card .people-row").length === 2);
    const tools = await s.page.evaluate(() => ({
      selects: document.querySelectorAll("#card select, #card .people-stop, #card .people-share").length,
      roles: [...document.querySelectorAll("#card .people-role-text")].map((e) => e.textContent),
    }));
    assert.deepEqual(tools, { selects: 0, roles: ["Can change", "Can only look"] });
    await s.close();
  });

  test("/app-people on an app without shared data says so", async () => {
    const s = await boot(browser(), { gun_current_app: () => ({ title: "Clock", uid: "u", shared: null, space: null }) });
    await putApp(s.page);
    await runCommand(s.page, "/app-people");
    await waitCaption(s.page, /This app keeps no shared data\./);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("/send-email through the server, with the page's address put into the message", async () => {
    const s = await boot(browser(), {
      current_app_pages: () => [{ slug: "c", title: "Clock", url: null }, { slug: "d", title: "Clock", url: "https://ada.example/d" }],
      send_email: () => null,
    }, { status: serverStatus({ mail: true }) });
    await putApp(s.page);
    await runCommand(s.page, "/send-email");
    // The note shows once the app's pages have answered (a card not drawn yet has no note, which is no answer).
    await until(s.page, () => document.querySelector("#card .email-link-note")?.hidden === false);
    assert.equal(await s.page.inputValue("#card .email-message"), "I made “Clock” with Brelin and thought you might like it:\n\nhttps://ada.example/d");
    const off = () => s.page.evaluate(() => document.querySelector("#card .email-go").disabled);
    assert.equal(await off(), true);
    await s.page.fill("#card .email-to", "a@x.io; b@y.io");
    assert.equal(await off(), false);
    await s.page.fill("#card .email-to", "a@x.io; b@y");
    assert.equal(await off(), true);
    await s.page.fill("#card .email-to", "a@x.io, b@y.io");
    await s.page.fill("#card .email-subject", "  ");
    assert.equal(await off(), true);
    await s.page.fill("#card .email-subject", " Clock ");
    await s.page.click("#card .email-go");
    await waitFor(() => callsOf(s, "send_email").length === 1);
    const sent = callsOf(s, "send_email")[0].args;
    assert.deepEqual([sent.to, sent.subject], [["a@x.io", "b@y.io"], "Clock"]);
    await waitCaption(s.page, /Emailed “Clock” to a@x\.io, b@y\.io\./);
    await s.close();
  });

  test("/send-email by mailto when the server sends no mail; a typed message is kept", async () => {
    let answer;
    const s = await boot(browser(), {
      current_app_pages: () => new Promise((r) => (answer = r)),
    }, { status: readyStatus() });
    await putApp(s.page);
    await s.page.evaluate(() => (window.open = (url) => (window.__opened ||= []).push(url)));
    await runCommand(s.page, "/send-email");
    await until(s.page, () => document.querySelector("#card .email-message"));
    // No address is fine for the email app.
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .email-go").disabled), false);
    await s.page.fill("#card .email-message", "line one\nline two");
    await waitFor(() => !!answer);
    answer([{ slug: "d", title: "Clock", url: "https://ada.example/d" }]);
    await until(s.page, () => document.querySelector("#card .email-link-note")?.hidden === false);
    assert.equal(await s.page.inputValue("#card .email-message"), "line one\nline two");
    await s.page.fill("#card .email-to", "a@x.io");
    await s.page.click("#card .email-go");
    assert.deepEqual(await until(s.page, () => window.__opened), ["mailto:a@x.io?subject=Clock&body=line%20one%0D%0Aline%20two"]);
    await waitCaption(s.page, /Opened the email in your email app\./);
    await s.close();
  });

  test("/inbox asks without pictures; pictures once in view; Decline armed; Accept marks the row and lowers the count", async () => {
    const items = [
      item(1, { from_name: EVIL, note: EVIL, thumb: "data:image/png;base64,AAAA" }),
      item(2, { title: "<b>x</b>" }),
      ...Array.from({ length: 8 }, (_, i) => item(10 + i)),
    ];
    const s = await boot(browser(), {
      inbox_list: () => items,
      inbox_thumb: (args) => (args.id === 2 ? "data:image/png;base64,BBBB" : null),
      inbox_decline: () => null,
      inbox_accept: (args) => ({ app_id: 100 + args.id, title: `App ${args.id}` }),
      open_from_cache: () => null,
    });
    await runCommand(s.page, "/inbox");
    await until(s.page, () => document.querySelectorAll("#card .inbox-row").length === 10);
    assert.equal(callsOf(s, "inbox_list")[0].args.pictures, false);
    assert.equal(await s.page.textContent("#card .inbox-count"), "10 apps waiting for you");
    const first = await s.page.evaluate(() => {
      const r = document.querySelector('#card .inbox-row[data-id="1"]');
      return [r.querySelector(".inbox-from").textContent, r.querySelector(".inbox-note").textContent, r.querySelectorAll("img").length];
    });
    assert.deepEqual(first, [`From ${EVIL} · just now`, EVIL, 1]);
    await until(s.page, () => document.querySelector('#card .inbox-row[data-id="2"] img'));
    await new Promise((r) => setTimeout(r, 300));
    const asked = callsOf(s, "inbox_thumb").map((c) => c.args.id);
    assert.equal(asked.includes(1), false);
    assert.equal(new Set(asked).size, asked.length);
    // Decline needs a second click within 3 seconds.
    const decline = '#card .inbox-row[data-id="2"] .inbox-decline';
    await s.page.click(decline);
    await s.tick(3100);
    await s.page.click(decline);
    await s.page.click(decline);
    await waitFor(() => callsOf(s, "inbox_decline").length === 1);
    await until(s.page, () => document.querySelector('#card .inbox-row[data-id="2"].leaving'));
    await s.tick(200);
    await until(s.page, () => document.querySelectorAll("#card .inbox-row").length === 9);
    await s.page.click('#card .inbox-row[data-id="10"] .inbox-accept');
    await until(s.page, () => document.querySelector('#card .inbox-row[data-id="10"] .inbox-in-library'));
    assert.equal(await s.page.textContent("#card .inbox-count"), "8 apps waiting for you");
    await waitCaption(s.page, /“App 10” is in your library now\./);
    await s.page.click('#card .inbox-row[data-id="10"] .inbox-open');
    await waitFor(() => callsOf(s, "open_from_cache").length === 1);
    assert.equal(callsOf(s, "open_from_cache")[0].args.id, 110);
    // The watcher checked again when the card closed, before the app opened.
    const order = s.host.calls.map((c) => c.cmd).filter((c) => c === "inbox_list" || c === "open_from_cache");
    assert.deepEqual(order.slice(-2), ["inbox_list", "open_from_cache"]);
    await s.close();
  });

  test("the Inbox with group rows only, and an empty one", async () => {
    const s = await boot(browser(), {
      group_call: (args) => (args.path === "/v1/groups/invitations"
        ? { invitations: [{ id: 1, group_name: "<b>x</b>", from_name: "Bo", sent_at: now(), message: "" }], requests: [] }
        : []),
    });
    await runCommand(s.page, "/inbox");
    await until(s.page, () => document.querySelector("#card .waiting-row"));
    const seen = await s.page.evaluate(() => ({
      count: document.querySelector("#card .inbox-count").textContent,
      heads: [...document.querySelectorAll("#card .inbox-sub")].map((h) => h.textContent),
      title: document.querySelector("#card .waiting-title").textContent,
    }));
    assert.deepEqual(seen, { count: "", heads: ["Invitations and requests"], title: "<b>x</b>" });
    await s.close();
  });

  test("the watcher: one new app told by its sender's sentence, told once; 150 waiting show 99+", async () => {
    let items = [item(1, { from_name: EVIL, title: "Clock" })];
    const s = await boot(browser(), { inbox_list: () => items });
    await s.page.evaluate(async () => (await import("/js/inbox-watch.js")).recountInbox());
    await until(s.page, () => document.getElementById("inbox-dot")?.hidden === false);
    assert.equal(await s.page.textContent("#inbox-dot"), "1");
    assert.equal(await s.page.getAttribute("#inbox-dot", "aria-label"), "1 thing waiting in your inbox");
    // The browser's notification answers false: the sentence is a flash message.
    await waitCaption(s.page, /sent you “Clock”\. Open it from Share > View Inbox\./);
    assert.equal(await s.page.evaluate(() => document.querySelector("#caption .text").querySelectorAll("img").length), 0);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("inbox.told")), '["1"]');
    await s.page.evaluate(() => (document.querySelector("#caption .text").textContent = ""));
    await s.page.evaluate(async () => (await import("/js/inbox-watch.js")).recountInbox());
    await s.tick(100);
    assert.equal(await s.page.evaluate(() => document.querySelector("#caption .text").textContent), "");
    items = Array.from({ length: 150 }, (_, i) => item(i + 1));
    await s.page.evaluate(async () => (await import("/js/inbox-watch.js")).recountInbox());
    await until(s.page, () => document.getElementById("inbox-dot")?.textContent === "99+");
    await waitCaption(s.page, /149 new things wait in your inbox\./);
    await s.close();
  });

  test("a focused window: the notification answers false, so the page flashes; told before a restart is not told again", async () => {
    const s = await boot(browser(), { inbox_list: () => [item(3), item(4)] }, { init: () => localStorage.setItem("inbox.told", '["3"]') });
    await s.page.evaluate(async () => (await import("/js/inbox-watch.js")).recountInbox());
    await waitCaption(s.page, /Bo sent you “App 4”\./);
    await s.close();
  });

  test("the watcher on a library on this computer hides the counter and asks nothing", async () => {
    const s = await boot(browser(), { inbox_list: () => [item(1)] }, { status: readyStatus() });
    await s.page.evaluate(async () => {
      const { watchInbox, recountInbox } = await import("/js/inbox-watch.js");
      watchInbox();
      await recountInbox();
    });
    await s.tick(11 * 60000);
    assert.equal(callsOf(s, "inbox_list").length, 0);
    assert.equal(callsOf(s, "group_call").length, 0);
    assert.equal(await s.page.evaluate(() => document.getElementById("inbox-dot")?.hidden ?? true), true);
    await s.close();
  });

  test("the watcher checks at boot and again each interval after the last check", async () => {
    const s = await boot(browser(), { inbox_list: () => [] }, { status: serverStatus({ inbox_check_minutes: 3 }), init: countChecks });
    await checked(s, 1);
    await s.tick(2.9 * 60000);
    assert.equal(callsOf(s, "inbox_list").length, 1);
    await s.tick(0.2 * 60000);
    await waitFor(() => callsOf(s, "inbox_list").length === 2);
    await s.close();
  });

  test("another check interval in the status restarts the checks; the same one does not", async () => {
    const s = await boot(browser(), { inbox_list: () => [] }, { init: countChecks });
    await checked(s, 1);
    const setMinutes = (minutes) =>
      s.page.evaluate(async (minutes) => {
        const api = await import("/js/core/api.js");
        api.setStatus({ ...api.status, inbox_check_minutes: minutes });
      }, minutes);
    await setMinutes(10);
    await setMinutes(3);
    await checked(s, 2);
    await setMinutes(3);
    await s.tick(2.9 * 60000);
    assert.equal(callsOf(s, "inbox_list").length, 2);
    await s.tick(0.2 * 60000);
    await waitFor(() => callsOf(s, "inbox_list").length === 3);
    await s.close();
  });
});
