// Groups of people on the library's server: the person's groups, one group's card with its chat, gallery and
// members, making a group and inviting people, asking to join, putting apps into a group's gallery, answering
// invitations and requests, and the people the person blocked. Every call of the server's groups interface
// goes through `group_call`; every path segment is URI-component-encoded, so no server value names another
// path. Everything people wrote goes in as text.
import { call, callQuietly, status } from "../core/api.js";
import { looksLikeEmail, MAX_INVITES, splitAddresses } from "../core/addresses.js";
import { errText, L } from "../core/i18n.js";
import { makeTile } from "../core/tile.js";
import { ago } from "../core/util.js";
import { groupChat } from "../data/shared.js";
import { mountChat } from "../data/chat.js";
import { button, heading, make, picker, showOverlay, textBox } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { openCached } from "./app-files.js";
import { groupsChanged as changed } from "./group-events.js";
import { provide } from "./registry.js";
import { actions, appOnScreen, armButton, fadeRow, field, whenNear } from "./share-kit.js";

const NAME_MAX = 60;
const MESSAGE_MAX = 1000;
const EMAIL_MAX = 200;
const NOTE_MAX = 500;
const NEAR_PX = 300;
const FILTER_FROM = 8;

const enc = (segment) => encodeURIComponent(String(segment));
const groupPath = (id, ...rest) => ["/v1/groups", enc(id), ...rest.map(enc)].join("/");
const personName = (p) => (p && (p.name || p.email)) || "";
const lang = () => window.i18n.lang();

/** One call of the server's groups interface. */
export function groupCall(method, path, body = null) {
  return call("group_call", { method, path, body });
}

export { onGroupsChanged } from "./group-events.js";

// Background lists ask nothing where there is no server to ask, and never say anything.
const serverHere = () => !!status && status.storage === "api" && !status.offline;

/** The person's groups, quietly: an empty list on any failure. */
export async function myGroups() {
  if (!serverHere()) return [];
  try {
    const groups = await callQuietly("group_call", { method: "GET", path: "/v1/groups", body: null });
    return Array.isArray(groups) ? groups : [];
  } catch {
    return [];
  }
}

const nothingWaits = () => ({ invitations: [], requests: [] });
const waitingOf = (w) => ({
  invitations: Array.isArray(w && w.invitations) ? w.invitations : [],
  requests: Array.isArray(w && w.requests) ? w.requests : [],
});

/** What waits for the person's answer, quietly: nothing on any failure. */
export async function groupInbox() {
  if (!serverHere()) return nothingWaits();
  try {
    return waitingOf(await callQuietly("group_call", { method: "GET", path: "/v1/groups/invitations", body: null }));
  } catch {
    return nothingWaits();
  }
}

const sayError = (e) => flash(errText(e), true);

function errorLine() {
  const line = make("p", "card-error");
  line.hidden = true;
  line.say = (e) => {
    line.textContent = e == null ? "" : errText(e);
    line.hidden = e == null;
  };
  return line;
}

function textArea(cls, max) {
  const el = document.createElement("textarea");
  el.className = cls;
  el.maxLength = max;
  return el;
}

/** A row that opens something on a click or Enter. */
function openable(row, fn) {
  row.tabIndex = 0;
  row.setAttribute("role", "button");
  row.addEventListener("click", (e) => {
    if (!e.target.closest("button")) fn();
  });
  row.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target === row) {
      e.preventDefault();
      e.stopPropagation();
      fn();
    }
  });
}

// ---- My groups ----

/** The person's groups, or null after saying why they could not be had. */
async function listGroups() {
  try {
    const groups = await groupCall("GET", "/v1/groups");
    return Array.isArray(groups) ? groups : [];
  } catch (e) {
    sayError(e);
    return null;
  }
}

/** /groups: the person's groups; a group opens its card. */
export async function cmdGroups() {
  const groups = await listGroups();
  if (!groups) return;
  const waiting = await groupInbox();
  const count = waiting.invitations.length + waiting.requests.length;
  const next = await showOverlay("groups", (root, close) => {
    root.classList.add("groups-card");
    const list = make("div", "groups-list");
    for (const g of groups) {
      const row = make("div", "group-row");
      row.dataset.id = String(g.id);
      const text = make("div", "group-text");
      text.append(
        make("div", "group-name", g.name || ""),
        make("div", "group-by", g.role === "owner" ? L("group.made_by_you") : L("group.made_by", { name: g.owner_name || g.owner_email || "" })),
        make("div", "group-members", L("count.members", { n: Number(g.members) || 0 })),
      );
      row.append(makeTile(g.name), text);
      if (Number(g.requests) > 0) {
        const badge = make("span", "group-badge", String(g.requests));
        badge.title = L("group.requests", { n: Number(g.requests) });
        row.append(badge);
      }
      openable(row, () => close(() => openGroup(g.id)));
      list.append(row);
    }
    const empty = make("p", "card-note", L("groups.empty"));
    empty.hidden = groups.length > 0;
    const waitBtn = count > 0 ? button(L("groups.waiting", { n: count }), "groups-waiting") : null;
    waitBtn?.addEventListener("click", () => close(() => cmdGroupInvitations()));
    const join = button(L("groups.join"));
    join.addEventListener("click", () => close(() => cmdJoinGroup()));
    const fresh = button(L("groups.new"));
    fresh.addEventListener("click", () => close(() => cmdNewGroup()));
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    root.append(heading(L("groups.heading")), list, empty, actions(waitBtn, join, fresh, done));
    (list.firstElementChild || done).focus();
    return { onEscape: () => close(null) };
  });
  if (next) await next();
}

// ---- one group ----

/** A group's card: its chat, tools, members, invitations and gallery. */
export async function openGroup(id) {
  let group;
  try {
    group = await groupCall("GET", groupPath(id));
  } catch (e) {
    return sayError(e);
  }
  let apps = [];
  try {
    const answer = await groupCall("GET", groupPath(id, "apps"));
    if (Array.isArray(answer)) apps = answer;
  } catch {
    // The gallery stays empty.
  }
  const owner = group.role === "owner";
  const ownerName = group.owner_name || group.owner_email || "";
  const next = await showOverlay("group", (root, close, signal) => {
    root.classList.add("group-card");
    const on = (target, type, fn) => target.addEventListener(type, fn, { signal });
    let members = Array.isArray(group.members) ? group.members : [];
    const invites = Array.isArray(group.invites) ? group.invites : [];

    const head = make("div", "group-head");
    const headText = make("div", "group-text");
    headText.append(
      make("h2", "card-head group-title", group.name || ""),
      make("div", "group-by", owner ? L("group.made_by_you") : L("group.made_by", { name: ownerName })),
    );
    const memberCount = make("div", "group-members");
    const countMembers = () => (memberCount.textContent = L("count.members", { n: members.length }));
    countMembers();
    headText.append(memberCount);
    const toggle = button(L("group.members"), "group-members-toggle");
    head.append(makeTile(group.name), headText, toggle);

    // The chat of the group's shared-data space, or why there is none.
    const chat = make("div", "group-chat");
    if (group.chat) {
      const space = String(group.chat);
      mountChat(chat, { open: () => groupChat(space), owner: space.split("/")[0], ownerName, signal });
    } else {
      chat.append(make("p", "card-note group-no-chat", L("gchat.none")));
    }

    // Tools.
    const tools = make("div", "group-tools");
    const share = button(L("group.share_app"), "group-share");
    on(share, "click", () => close(() => shareFromCard(group)));
    if (owner) {
      const invite = button(L("group.invite"), "group-invite");
      on(invite, "click", () => close(() => inviteCard(group)));
      const rename = button(L("group.rename"), "group-rename");
      on(rename, "click", () => close(() => renameCard(group)));
      const del = button(L("group.delete"), "group-delete");
      armButton(del, async () => {
        await groupCall("DELETE", groupPath(group.id));
        flash(L("group.deleted", { name: group.name || "" }));
        changed();
        close(null);
      }, sayError);
      tools.append(share, invite, rename, del);
    } else {
      const leave = button(L("group.leave"), "group-leave");
      armButton(leave, async () => {
        await groupCall("DELETE", groupPath(group.id, "members", "me"));
        flash(L("group.left", { name: group.name || "" }));
        changed();
        close(null);
      }, sayError);
      tools.append(share, leave);
    }

    // Members and pending invitations.
    const people = make("div", "group-people");
    people.hidden = true;
    on(toggle, "click", () => (people.hidden = !people.hidden));
    const memberList = make("div", "group-member-list");
    const drawMembers = () => memberList.replaceChildren(...members.map(memberRow));
    function memberRow(m) {
      const row = make("div", "member-row");
      row.dataset.id = String(m.id);
      row.append(
        make("span", "member-name", m.name || m.email || ""),
        make("span", "member-email", m.email || ""),
        make("span", "member-when", m.role === "owner" ? L("group.owner") : L("group.joined", { when: ago(m.joined_at) })),
      );
      if (owner && m.role !== "owner") {
        const remove = button(L("group.remove"), "member-remove");
        armButton(remove, async () => {
          await groupCall("DELETE", groupPath(group.id, "members", m.id));
          members = members.filter((x) => x !== m);
          apps = apps.filter((a) => String(a.owner_id) !== String(m.id));
          countMembers();
          drawMembers();
          drawGallery();
        }, sayError);
        row.append(remove);
      }
      return row;
    }
    drawMembers();
    people.append(memberList);
    if (owner && invites.length) {
      const inviteList = make("div", "group-invite-list");
      for (const inv of invites) {
        const row = make("div", "invite-row");
        const when = ago(inv.sent_at);
        row.append(
          make("span", "invite-email", inv.email || ""),
          make("span", "invite-when", inv.external ? L("group.invited_email", { when }) : L("group.invited", { when })),
        );
        const back = button(L("group.take_back"), "invite-take-back");
        armButton(back, async () => {
          await groupCall("DELETE", groupPath(group.id, "invites", inv.id));
          fadeRow(row);
        }, sayError);
        row.append(back);
        inviteList.append(row);
      }
      people.append(make("h3", "group-sub", L("group.pending")), inviteList);
    }

    // The gallery.
    const gallery = make("div", "group-gallery");
    function appRow(a) {
      const row = make("div", "group-app");
      row.dataset.owner = String(a.owner_id);
      row.dataset.app = String(a.app_id);
      const tile = makeTile(a.title);
      const text = make("div", "group-app-text");
      text.append(
        make("div", "group-app-title", a.title || ""),
        make("div", "group-app-by", `${a.mine ? L("group.shared_by_you") : L("group.shared_by", { name: a.owner_name || "" })} · ${ago(a.shared_at)}`),
      );
      const desc = make("div", "group-app-desc", a.description || "");
      desc.hidden = !a.description;
      text.append(desc);
      row.append(tile, text);
      if (a.mine || owner) {
        const out = button(L("group.take_out"), "group-app-out");
        armButton(out, async () => {
          await groupCall("DELETE", groupPath(group.id, "apps", a.owner_id, a.app_id));
          apps = apps.filter((x) => x !== a);
          fadeRow(row, drawGallery);
        }, sayError);
        row.append(out);
      }
      openable(row, () =>
        close(async () => {
          try {
            const opened = await call("group_app_open", { group: String(group.id), owner: String(a.owner_id), app: Number(a.app_id), mine: !!a.mine });
            await openCached(opened.app_id);
          } catch (e) {
            sayError(e);
          }
        }),
      );
      whenNear(row, gallery, NEAR_PX, async () => {
        try {
          tile.setPicture(await groupCall("GET", groupPath(group.id, "apps", a.owner_id, a.app_id, "thumb")));
        } catch {
          // The coloured tile stays.
        }
      }, signal);
      return row;
    }
    function drawGallery() {
      gallery.replaceChildren(...apps.map(appRow));
      if (!apps.length) gallery.append(make("p", "card-note", L("group.gallery_empty")));
    }
    drawGallery();

    const done = button(L("common.done"), "primary");
    on(done, "click", () => close(null));
    root.append(head, chat, tools, people, make("h3", "group-sub", L("group.gallery")), gallery, actions(done));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
  if (next) await next();
}

async function renameCard(group) {
  const renamed = await showOverlay("group-rename", (root, close) => {
    const name = textBox("group-name-field", NAME_MAX, group.name || "");
    const error = errorLine();
    const save = button(L("common.save"), "primary");
    const cancel = button(L("common.cancel"));
    const submit = async () => {
      save.disabled = true;
      try {
        const answer = await groupCall("PATCH", groupPath(group.id), { name: name.value.trim() });
        close((answer && answer.name) || name.value.trim());
      } catch (e) {
        save.disabled = false;
        error.say(e);
      }
    };
    save.addEventListener("click", submit);
    cancel.addEventListener("click", () => close(null));
    root.append(heading(L("group.rename_heading")), field(L("group.name"), name), error, actions(cancel, save));
    name.focus();
    return { onEnter: submit, onEscape: () => close(null) };
  });
  if (renamed) {
    flash(L("group.renamed", { name: renamed }));
    changed();
  }
  return openGroup(group.id);
}

async function shareFromCard(group) {
  let briefs;
  try {
    briefs = (await call("list_app_briefs", { limit: 500 })) || [];
  } catch (e) {
    sayError(e);
    return openGroup(group.id);
  }
  if (!briefs.length) {
    flash(L("sharegroup.no_apps"));
    return openGroup(group.id);
  }
  const chosen = await picker({
    heading: L("group.share_heading", { name: group.name || "" }),
    items: briefs.map((b) => ({ value: b.id, label: b.title || "" })),
    filter: briefs.length > FILTER_FROM,
    submitLabel: L("common.open"),
  });
  if (chosen != null) {
    const app = briefs.find((b) => b.id === chosen);
    try {
      await groupCall("POST", groupPath(group.id, "apps"), { app: Number(chosen) });
      flash(L("group.shared", { title: (app && app.title) || "", name: group.name || "" }));
    } catch (e) {
      sayError(e);
    }
  }
  return openGroup(group.id);
}

// ---- making a group and inviting people ----

/** The outcomes of invitations, one sentence per address. */
function outcomesCard(outcomes) {
  return showOverlay("group-outcomes", (root, close) => {
    const list = make("div", "outcome-list");
    for (const o of outcomes) {
      const row = make("div", "outcome-row");
      row.append(make("span", "outcome-email", o.email || ""), make("span", "outcome-text", L("invite.outcome." + o.outcome)));
      list.append(row);
    }
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    root.append(heading(L("invite.outcomes")), list, actions(done));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
}

/** The card of a new group (no `group`) or of inviting people into one. Answers { group, outcomes, sent }. */
function membersCard(group) {
  const fresh = !group;
  return showOverlay(fresh ? "group-new" : "group-invite", (root, close) => {
    root.classList.add("group-form");
    const name = fresh ? textBox("group-name-field", NAME_MAX) : null;
    const emails = textArea("group-emails", 4000);
    emails.placeholder = L("invite.addresses_hint");
    const message = textArea("group-message", MESSAGE_MAX);
    const error = errorLine();
    const go = button(L(fresh ? "newgroup.make" : "invite.send"), "primary group-go");
    const cancel = button(L("common.cancel"));
    let busy = false;
    const list = () => splitAddresses(emails.value);
    const ready = () => {
      const n = list().length;
      if (busy || n > MAX_INVITES) return false;
      return fresh ? !!name.value.trim() : n > 0;
    };
    const update = () => (go.disabled = !ready());
    const submit = async () => {
      if (!ready()) return;
      busy = true;
      update();
      const body = { emails: list(), message: message.value, lang: lang() };
      try {
        if (fresh) {
          const answer = await groupCall("POST", "/v1/groups", { name: name.value.trim(), ...body });
          close({ group: answer.group, outcomes: answer.invites || [], sent: body.emails.length > 0 });
        } else {
          const outcomes = await groupCall("POST", groupPath(group.id, "invites"), body);
          close({ group, outcomes: Array.isArray(outcomes) ? outcomes : [], sent: true });
        }
      } catch (e) {
        busy = false;
        update();
        error.say(e);
      }
    };
    for (const el of [name, emails, message]) el?.addEventListener("input", update);
    go.addEventListener("click", submit);
    cancel.addEventListener("click", () => close(null));
    const head = fresh ? L("newgroup.heading") : L("invite.heading", { name: group.name || "" });
    root.append(heading(head));
    if (fresh) root.append(field(L("group.name"), name));
    root.append(field(L("invite.addresses"), emails), field(L("invite.message"), message), error, actions(cancel, go));
    update();
    (name || emails).focus();
    // Enter makes the group from the name field; in the text areas it starts a new line.
    name?.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        submit();
      }
    });
    return { onEscape: () => close(null) };
  });
}

async function afterMembersCard(result, back) {
  if (!result) return back ? openGroup(back.id) : undefined;
  if (!back) {
    flash(L("newgroup.made", { name: (result.group && result.group.name) || "" }));
    changed();
  }
  if (result.sent && result.outcomes.length) await outcomesCard(result.outcomes);
  if (result.group && result.group.id != null) return openGroup(result.group.id);
}

/** /new-group. */
export async function cmdNewGroup() {
  return afterMembersCard(await membersCard(null), null);
}

async function inviteCard(group) {
  return afterMembersCard(await membersCard(group), group);
}

// ---- asking to join ----

/** /join-group: asks the maker of a group by name to let the person in. */
export function cmdJoinGroup() {
  return showOverlay("group-join", (root, close) => {
    const name = textBox("join-name", NAME_MAX);
    const email = textBox("join-email", EMAIL_MAX);
    email.type = "email";
    const note = textArea("join-note", NOTE_MAX);
    const error = errorLine();
    const send = button(L("join.send"), "primary join-send");
    const cancel = button(L("common.cancel"));
    let busy = false;
    const ready = () => !busy && !!name.value.trim() && looksLikeEmail(email.value.trim());
    const update = () => (send.disabled = !ready());
    const submit = async () => {
      if (!ready()) return;
      busy = true;
      update();
      try {
        await groupCall("POST", "/v1/groups/join", { name: name.value.trim(), owner_email: email.value.trim(), note: note.value });
        flash(L("join.sent"));
        close(true);
      } catch (e) {
        busy = false;
        update();
        error.say(e);
      }
    };
    for (const el of [name, email, note]) el.addEventListener("input", update);
    send.addEventListener("click", submit);
    cancel.addEventListener("click", () => close(null));
    root.append(
      heading(L("join.heading")),
      field(L("join.name"), name),
      field(L("join.owner_email"), email),
      field(L("join.note"), note),
      error,
      actions(cancel, send),
    );
    update();
    name.focus();
    for (const el of [name, email])
      el.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !e.isComposing) {
          e.preventDefault();
          submit();
        }
      });
    return { onEscape: () => close(null) };
  });
}

// ---- the app on screen into a group ----

/** /share-to-group: puts the app on screen into the gallery of a group the person picks. */
export async function cmdShareToGroup() {
  const app = appOnScreen();
  if (!app) return;
  const groups = await listGroups();
  if (!groups) return;
  if (!groups.length) return flash(L("sharegroup.none"));
  const { task, title } = app;
  const chosen = await picker({
    heading: L("sharegroup.heading", { title }),
    items: groups.map((g) => ({ value: String(g.id), label: g.name || "", detail: L("count.members", { n: Number(g.members) || 0 }) })),
    filter: groups.length > FILTER_FROM,
    submitLabel: L("common.open"),
  });
  if (chosen == null) return;
  const group = groups.find((g) => String(g.id) === chosen);
  try {
    await call("group_share_current_app", { task, group: chosen });
    flash(L("group.shared", { title, name: (group && group.name) || "" }));
  } catch (e) {
    sayError(e);
  }
}

// ---- invitations and requests ----

/**
 * The rows of what waits: invitations (Block, Refuse, Accept) and requests to join the person's groups
 * (Block, Refuse, Let in). `onAnswered` runs after each answer; `openIt(groupId)` opens an accepted group.
 */
export function groupInboxRows(waiting, { onAnswered = () => {}, openIt = () => {} } = {}) {
  const w = waitingOf(waiting);
  const rows = [];
  for (const inv of w.invitations) rows.push(waitingRow("invitation", inv));
  for (const req of w.requests) rows.push(waitingRow("request", req));
  return rows;

  function waitingRow(kind, item) {
    const invitation = kind === "invitation";
    const from = item.from_name || item.from_email || "";
    const row = make("div", "waiting-row");
    row.dataset.kind = kind;
    row.dataset.id = String(item.id);
    const text = make("div", "waiting-text");
    const title = invitation ? item.group_name || "" : from;
    const when = ago(item.sent_at);
    const line = make(
      "div",
      "waiting-line",
      invitation ? L("ginbox.invited_you", { name: from, when }) : L("ginbox.asks", { name: from, group: item.group_name || "", when }),
    );
    if (item.from_email) line.title = item.from_email;
    text.append(make("div", "waiting-title", title), line);
    const words = invitation ? item.message : item.note;
    if (words) text.append(make("p", "waiting-note", words));
    const block = button(L("ginbox.block"), "waiting-block");
    const refuse = button(L("ginbox.refuse"), "waiting-refuse");
    const yes = button(L(invitation ? "ginbox.accept" : "ginbox.let_in"), "primary waiting-yes");
    const tools = make("div", "waiting-tools");
    tools.append(block, refuse, yes);
    row.append(makeTile(title), text, tools);
    const all = [block, refuse, yes];
    const answer = async (word) => {
      all.forEach((b) => (b.disabled = true));
      const path = `/v1/groups/${invitation ? "invitations" : "requests"}/${enc(item.id)}`;
      let result;
      try {
        result = await groupCall("POST", path, { answer: word });
      } catch (e) {
        all.forEach((b) => (b.disabled = false));
        throw e;
      }
      const group = item.group_name || "";
      const outcome =
        word === "block"
          ? L("ginbox.blocked", { name: from })
          : word === "refuse"
            ? L("ginbox.refused")
            : invitation
              ? L("ginbox.joined", { name: group })
              : L("ginbox.let_in_done", { name: from, group });
      tools.replaceChildren(make("span", "waiting-outcome", outcome));
      if (invitation && word === "accept" && result && result.id != null) {
        const open = button(L("common.open"), "waiting-open");
        open.addEventListener("click", () => openIt(result.id));
        tools.append(open);
      }
      changed();
      onAnswered(kind, item, word);
    };
    armButton(block, () => answer("block"), sayError);
    refuse.addEventListener("click", () => answer("refuse").catch(sayError));
    yes.addEventListener("click", () => answer(invitation ? "accept" : "approve").catch(sayError));
    return row;
  }
}

/** /group-invitations: what waits for the person's answer. */
export async function cmdGroupInvitations() {
  let waiting;
  try {
    waiting = waitingOf(await groupCall("GET", "/v1/groups/invitations"));
  } catch (e) {
    return sayError(e);
  }
  const next = await showOverlay("group-invitations", (root, close) => {
    const rows = groupInboxRows(waiting, { openIt: (id) => close(() => openGroup(id)) });
    const list = make("div", "waiting-list");
    list.append(...rows);
    const empty = make("p", "card-note", L("ginbox.nothing"));
    empty.hidden = rows.length > 0;
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    root.append(heading(L("ginbox.heading")), list, empty, actions(done));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
  if (next) await next();
}

// ---- blocked people ----

/** /blocked: the people the person blocked, each with Unblock. */
export async function cmdBlocked() {
  let people;
  try {
    people = await call("blocked_people");
  } catch (e) {
    return sayError(e);
  }
  people = Array.isArray(people) ? people : [];
  await showOverlay("blocked", (root, close) => {
    const list = make("div", "blocked-list");
    const empty = make("p", "card-note", L("blocked.none"));
    const redraw = () => (empty.hidden = list.childElementCount > 0);
    for (const p of people) {
      const name = personName(p) || L("blocked.this_person");
      const row = make("div", "blocked-row");
      row.dataset.id = String(p.id);
      const text = make("div", "blocked-text");
      text.append(make("div", "blocked-name", name));
      if (p.email) text.append(make("div", "blocked-email", p.email));
      text.append(make("div", "blocked-when", L("blocked.when", { when: ago(p.at) })));
      const unblock = button(L("blocked.unblock"), "blocked-unblock");
      unblock.addEventListener("click", async () => {
        unblock.disabled = true;
        try {
          await call("block_person", { user: String(p.id), block: false });
          row.remove();
          redraw();
          flash(L("blocked.unblocked", { name }));
        } catch (e) {
          unblock.disabled = false;
          sayError(e);
        }
      });
      row.append(text, unblock);
      list.append(row);
    }
    redraw();
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    root.append(heading(L("blocked.heading")), list, empty, actions(done));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
}

provide("/groups", cmdGroups);
provide("/new-group", cmdNewGroup);
provide("/join-group", cmdJoinGroup);
provide("/share-to-group", cmdShareToGroup);
provide("/group-invitations", cmdGroupInvitations);
provide("/blocked", cmdBlocked);
