// Groups in headless Chromium against the test host, with the shared-data chat served as a fake module: the
// list with its badges, a group's card with or without chat, the owner's and a member's tools, members and
// gallery, new groups and invitations, joining, sharing the app on screen, answering invitations and
// requests, blocked people, the quiet lists offline, and names shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, putApp, runCommand, serverStatus, sharedFiles, waitCaption } from "./sharing-kit.mjs";

const BOLD = "<b>x</b>";
const now = () => Math.floor(Date.now() / 1000);
const GROUPS = [
  { id: "g1", name: BOLD, role: "owner", owner_name: "Ada", owner_email: "ada@example.com", members: 3, requests: 2 },
  { id: "g/2", name: "Band", role: "member", owner_name: "", owner_email: "bo@example.com", members: 1 },
];
const G1 = {
  id: "g1", name: BOLD, role: "owner", owner_name: "Ada", owner_email: "ada@example.com", chat: "ownerkey/chat-uid",
  members: [
    { id: "u-ada", name: "Ada", email: "ada@example.com", role: "owner", joined_at: now() },
    { id: "u/cy", name: "Cy", email: "cy@example.com", role: "member", joined_at: now() },
  ],
  invites: [{ id: 5, email: "dee@example.com", external: true, sent_at: now() }],
};
const G1_APPS = [
  { owner_id: "u/cy", app_id: 11, title: "Cy's clock", description: "", owner_name: "Cy", shared_at: now(), mine: false },
  { owner_id: "u-ada", app_id: 12, title: "Ada's notes", description: "notes", owner_name: "Ada", shared_at: now(), mine: true },
];
const G2 = { id: "g/2", name: "Band", role: "member", owner_name: "", owner_email: "bo@example.com", members: [] };
const WAITING = {
  invitations: [{ id: "i/1", group_name: BOLD, from_name: "<img src=x onerror=alert(1)>", from_email: "bo@example.com", sent_at: now(), message: "come" }],
  requests: [{ id: 9, group_name: "Band", from_name: "Eve", from_email: "eve@example.com", sent_at: now(), note: "hi" }],
};

/** A `group_call` answering by method and path from `routes` ("GET /v1/groups" → value or function of the body). */
function groupServer(routes) {
  return (args) => {
    const key = `${args.method} ${args.path}`;
    if (!(key in routes)) throw "Not found.";
    const r = routes[key];
    return typeof r === "function" ? r(args.body) : r;
  };
}
// Opens a group's card without waiting for it to close.
const openGroupCard = (page, id) =>
  page.evaluate((id) => {
    import("/js/commands/groups.js").then((m) => m.openGroup(id));
  }, id);
const groupCalls = (s) => callsOf(s, "group_call").map((c) => `${c.args.method} ${c.args.path}`);

const baseRoutes = (extra = {}) => ({
  "GET /v1/groups": GROUPS,
  "GET /v1/groups/invitations": WAITING,
  "GET /v1/groups/g1": G1,
  "GET /v1/groups/g1/apps": G1_APPS,
  "GET /v1/groups/g%2F2": G2,
  "GET /v1/groups/g%2F2/apps": [],
  "GET /v1/groups/g1/apps/u%2Fcy/11/thumb": "https://x.example/not-a-picture.png",
  "GET /v1/groups/g1/apps/u-ada/12/thumb": "data:image/png;base64,AAAA",
  ...extra,
});

async function boot(browser, routes = baseRoutes(), commands = {}, status = serverStatus()) {
  return bootStage(browser, { status, files: sharedFiles, commands: { group_call: groupServer(routes), ...commands } });
}

describeStage("groups", (browser) => {
  test("the list with request badges and the waiting button; names are text", async () => {
    const s = await boot(browser());
    await runCommand(s.page, "/groups");
    await until(s.page, () => document.querySelectorAll("#card .group-row").length === 2);
    const rows = await s.page.evaluate(() =>
      [...document.querySelectorAll("#card .group-row")].map((r) => ({
        name: r.querySelector(".group-name").textContent,
        bold: r.querySelectorAll("b").length,
        by: r.querySelector(".group-by").textContent,
        badge: r.querySelector(".group-badge")?.textContent ?? null,
      })),
    );
    assert.deepEqual(rows, [
      { name: BOLD, bold: 0, by: "Made by you", badge: "2" },
      { name: "Band", bold: 0, by: "Made by bo@example.com", badge: null },
    ]);
    assert.equal(await s.page.textContent("#card .groups-waiting"), "Invitations and requests (2)");
    await s.close();
  });

  test("a group with chat mounts the chat; one without shows the note; member tools only for members", async () => {
    const s = await boot(browser());
    await runCommand(s.page, "/groups");
    await until(s.page, () => document.querySelectorAll("#card .group-row").length === 2);
    await s.page.click('#card .group-row[data-id="g1"]');
    await until(s.page, () => document.querySelector("#card.group-card .group-chat[data-chat]"));
    assert.deepEqual(await s.page.evaluate(() => window.__chats), [{ owner: "ownerkey", ownerName: "Ada" }]);
    assert.deepEqual(await s.page.evaluate(() => window.__shared), [["groupChat", ["ownerkey/chat-uid"]]]);
    assert.equal(await s.page.textContent("#card .group-title"), BOLD);
    const ownerTools = await s.page.evaluate(() => [...document.querySelectorAll("#card .group-tools button")].map((b) => b.className));
    assert.deepEqual(ownerTools, ["group-share", "group-invite", "group-rename", "group-delete"]);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    assert.equal(await s.page.evaluate(() => window.__chatClosed), 1);
    await openGroupCard(s.page, "g/2");
    await until(s.page, () => document.querySelector("#card.group-card .group-no-chat"));
    assert.equal(await s.page.textContent("#card .group-no-chat"), "This server keeps no shared data, so its groups have no chat.");
    const memberTools = await s.page.evaluate(() => [...document.querySelectorAll("#card .group-tools button")].map((b) => b.className));
    assert.deepEqual(memberTools, ["group-share", "group-leave"]);
    assert.ok(groupCalls(s).includes("GET /v1/groups/g%2F2/apps"));
    await s.close();
  });

  test("members, invitations and the gallery: a removed member's apps leave at once; only image data covers a tile", async () => {
    const s = await boot(browser(), baseRoutes({ "DELETE /v1/groups/g1/members/u%2Fcy": null, "DELETE /v1/groups/g1/invites/5": null }));
    await openGroupCard(s.page, "g1");
    await until(s.page, () => document.querySelectorAll("#card .group-app").length === 2);
    await until(s.page, () => document.querySelector('#card .group-app[data-app="12"] img'));
    await waitFor(() => groupCalls(s).includes("GET /v1/groups/g1/apps/u%2Fcy/11/thumb"));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await s.page.evaluate(() => !!document.querySelector('#card .group-app[data-app="11"] img')), false);
    await s.page.click("#card .group-members-toggle");
    assert.equal(await s.page.textContent("#card .invite-when"), "Invited by email just now");
    const remove = '#card .member-row[data-id="u/cy"] .member-remove';
    await s.page.click(remove);
    await s.page.click(remove);
    await waitFor(() => groupCalls(s).includes("DELETE /v1/groups/g1/members/u%2Fcy"));
    await until(s.page, () => document.querySelectorAll("#card .group-app").length === 1);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card .member-row").length), 1);
    assert.equal(await s.page.textContent("#card .group-members"), "1 member");
    // The owner's own row has no Remove; taking an invitation back asks for a second click.
    await s.page.click("#card .invite-take-back");
    await s.tick(3100);
    assert.equal(await s.page.textContent("#card .invite-take-back"), "Take back");
    await s.page.click("#card .invite-take-back");
    await s.page.click("#card .invite-take-back");
    await waitFor(() => groupCalls(s).includes("DELETE /v1/groups/g1/invites/5"));
    await s.close();
  });

  test("opening a gallery app: one's own opens from the library without a copy", async () => {
    const s = await boot(browser(), baseRoutes(), {
      group_app_open: (args) => ({ app_id: args.mine ? args.app : 99, title: "t" }),
      open_from_cache: () => null,
    });
    await openGroupCard(s.page, "g1");
    await until(s.page, () => document.querySelectorAll("#card .group-app").length === 2);
    await s.page.focus('#card .group-app[data-app="12"]');
    await s.page.keyboard.press("Enter");
    await waitFor(() => callsOf(s, "open_from_cache").length === 1);
    const opened = callsOf(s, "group_app_open")[0].args;
    assert.deepEqual([opened.group, opened.owner, opened.app, opened.mine], ["g1", "u-ada", 12, true]);
    assert.equal(callsOf(s, "open_from_cache")[0].args.id, 12);
    await s.close();
  });

  test("a new group: 21 addresses keep the button off, 20 let it go; outcomes, then the group's card", async () => {
    const s = await boot(browser(), baseRoutes({
      "POST /v1/groups": (body) => ({ group: { id: "g1", name: body.name }, invites: body.emails.map((email) => ({ email, outcome: "invited" })) }),
    }));
    await runCommand(s.page, "/new-group");
    await until(s.page, () => document.querySelector("#card .group-name-field"));
    const go = () => s.page.evaluate(() => document.querySelector("#card .group-go").disabled);
    assert.equal(await go(), true);
    await s.page.fill("#card .group-name-field", BOLD);
    assert.equal(await go(), false);
    const list = (n) => Array.from({ length: n }, (_, i) => `p${i}@example.com`).join(",\n");
    await s.page.fill("#card .group-emails", list(21));
    assert.equal(await go(), true);
    await s.page.fill("#card .group-emails", list(20));
    assert.equal(await go(), false);
    await s.page.click("#card .group-go");
    await until(s.page, () => document.querySelectorAll("#card .outcome-row").length === 20);
    const body = callsOf(s, "group_call").find((c) => c.args.method === "POST").args.body;
    assert.equal(body.name, BOLD);
    assert.equal(body.emails.length, 20);
    assert.equal(body.lang, "en");
    await waitCaption(s.page, /“<b>x<\/b>” is made\./);
    await s.page.click("#card .card-actions .primary");
    await until(s.page, () => document.querySelector("#card.group-card"));
    await s.close();
  });

  test("the join form's checks and the request it sends", async () => {
    const s = await boot(browser(), baseRoutes({ "POST /v1/groups/join": null }));
    await runCommand(s.page, "/join-group");
    await until(s.page, () => document.querySelector("#card .join-name"));
    const off = () => s.page.evaluate(() => document.querySelector("#card .join-send").disabled);
    await s.page.fill("#card .join-name", "Band");
    for (const bad of ["bo", "bo@example", "b o@example.com", "bo@@example.com"]) {
      await s.page.fill("#card .join-email", bad);
      assert.equal(await off(), true, bad);
    }
    await s.page.fill("#card .join-email", "bo@example.com ");
    assert.equal(await off(), false);
    await s.page.fill("#card .join-note", "it's me");
    await s.page.click("#card .join-send");
    await waitCaption(s.page, /Request sent\./);
    const body = callsOf(s, "group_call").find((c) => c.args.path === "/v1/groups/join").args.body;
    assert.deepEqual(body, { name: "Band", owner_email: "bo@example.com", note: "it's me" });
    await s.close();
  });

  test("/share-to-group: without an app, without groups, and into a picked group", async () => {
    let groups = [];
    const s = await boot(browser(), baseRoutes({ "GET /v1/groups": () => groups }), { group_share_current_app: () => null });
    await runCommand(s.page, "/share-to-group");
    await waitCaption(s.page, /Open an app first\./);
    await putApp(s.page, 7, "Clock");
    await runCommand(s.page, "/share-to-group");
    await waitCaption(s.page, /You are not in any group yet: make one with Groups > New group…/);
    groups = GROUPS;
    await runCommand(s.page, "/share-to-group");
    await until(s.page, () => document.querySelectorAll("#card .picker-list li").length === 2);
    await s.page.click("#card .picker-list li:nth-child(2)");
    await waitFor(() => callsOf(s, "group_share_current_app").length === 1);
    assert.equal(callsOf(s, "group_share_current_app")[0].args.group, "g/2");
    await waitCaption(s.page, /“Clock” is in “Band” now\./);
    await s.close();
  });

  test("a change to the groups while the menu bar reads their list still reaches the menu", async () => {
    // Each read answers the list as it was when asked, once `gate` opens.
    const list = { value: [] };
    let open;
    const gate = new Promise((r) => (open = r));
    const s = await boot(browser(), baseRoutes({
      "GET /v1/groups": () => {
        const value = list.value;
        return gate.then(() => value);
      },
    }));
    await s.page.evaluate(() => import("/js/menu.js").then((m) => void m.ensureMenu()));
    // The bar is in place once built, and the read of its groups list is on its way then.
    await until(s.page, async () => !!(await import("/js/menu.js")).menuBar(), null, { what: "the menu bar" });
    await waitFor(() => groupCalls(s).includes("GET /v1/groups"));
    // A group is made while that read is on its way.
    list.value = GROUPS;
    await s.page.evaluate(() => import("/js/commands/group-events.js").then((m) => m.groupsChanged()));
    open();
    await until(s.page, async () => {
      const { menuBar } = await import("/js/menu.js");
      const { L } = await import("/js/core/i18n.js");
      const subs = (menuBar()?.children || []).flatMap((top) => top.children || []);
      const groups = subs.find((e) => e.kind === "submenu" && e.text === L("groups.menu.open"));
      const ids = (groups?.children || []).map((e) => e.id).join(" ");
      return ids === "group-g1 group-g/2";
    }, null, { what: "both groups in the menu" });
    await s.close();
  });

  test("invitation and request rows answer, and a changed group notifies its listeners", async () => {
    const s = await boot(browser(), baseRoutes({
      "POST /v1/groups/invitations/i%2F1": () => ({ id: "g1" }),
      "POST /v1/groups/requests/9": null,
    }));
    await s.page.evaluate(async () => {
      const { onGroupsChanged } = await import("/js/commands/groups.js");
      onGroupsChanged(() => { throw new Error("a broken listener"); });
      onGroupsChanged(() => (window.__changed = (window.__changed || 0) + 1));
    });
    await runCommand(s.page, "/group-invitations");
    await until(s.page, () => document.querySelectorAll("#card .waiting-row").length === 2);
    const inv = '#card .waiting-row[data-kind="invitation"]';
    assert.equal(await s.page.textContent(`${inv} .waiting-line`), "<img src=x onerror=alert(1)> invited you · just now");
    assert.equal(await s.page.evaluate((sel) => document.querySelectorAll(`${sel} img`).length, inv), 0);
    await s.page.click(`${inv} .waiting-yes`);
    await until(s.page, (sel) => document.querySelector(`${sel} .waiting-outcome`), inv);
    assert.equal(await s.page.textContent(`${inv} .waiting-outcome`), "You are in “<b>x</b>” now.");
    const req = '#card .waiting-row[data-kind="request"]';
    await s.page.click(`${req} .waiting-yes`);
    await until(s.page, (sel) => document.querySelector(`${sel} .waiting-outcome`), req);
    assert.equal(await s.page.textContent(`${req} .waiting-outcome`), "Eve is in “Band” now.");
    const posts = callsOf(s, "group_call").filter((c) => c.args.method === "POST").map((c) => [c.args.path, c.args.body.answer]);
    assert.deepEqual(posts, [["/v1/groups/invitations/i%2F1", "accept"], ["/v1/groups/requests/9", "approve"]]);
    assert.equal(await s.page.evaluate(() => window.__changed), 2);
    await s.page.click(`${inv} .waiting-open`);
    await until(s.page, () => document.querySelector("#card.group-card"));
    await s.close();
  });

  test("/blocked lists people and unblocks", async () => {
    const s = await boot(browser(), baseRoutes(), {
      blocked_people: () => [{ id: "u/9", name: "", email: "mal@example.com", at: now() }, { id: "u8", name: "", at: now() }],
      block_person: () => null,
    });
    await runCommand(s.page, "/blocked");
    await until(s.page, () => document.querySelectorAll("#card .blocked-row").length === 2);
    assert.deepEqual(
      await s.page.evaluate(() => [...document.querySelectorAll("#card .blocked-name")].map((e) => e.textContent)),
      ["mal@example.com", "this person"],
    );
    await s.page.click('#card .blocked-row[data-id="u/9"] .blocked-unblock');
    await until(s.page, () => document.querySelectorAll("#card .blocked-row").length === 1);
    assert.deepEqual([callsOf(s, "block_person")[0].args.user, callsOf(s, "block_person")[0].args.block], ["u/9", false]);
    await waitCaption(s.page, /mal@example\.com is unblocked\./);
    await s.close();
  });

  test("offline the quiet lists are empty and nothing is shown or asked", async () => {
    const s = await boot(browser(), baseRoutes(), {}, serverStatus({ offline: true }));
    const got = await s.page.evaluate(async () => {
      const { myGroups, groupInbox } = await import("/js/commands/groups.js");
      return [await myGroups(), await groupInbox()];
    });
    assert.deepEqual(got, [[], { invitations: [], requests: [] }]);
    assert.equal(callsOf(s, "group_call").length, 0);
    assert.equal(await s.page.evaluate(cardOpen), false);
    // Online but failing: still empty and quiet.
    const t = await boot(browser(), {}, {});
    const failing = await t.page.evaluate(async () => {
      const { myGroups, groupInbox } = await import("/js/commands/groups.js");
      return [await myGroups(), await groupInbox(), document.querySelector("#caption .text").textContent];
    });
    assert.deepEqual(failing, [[], { invitations: [], requests: [] }, ""]);
    await s.close();
    await t.close();
  });
});
