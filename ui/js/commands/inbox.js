// Passing the app on screen to people: sending it to someone's inbox (with its shared data when the data is
// the person's own), who has its data, an e-mail about it, and the Inbox with what others sent and the
// groups' invitations and requests. Everything other people wrote goes in as text.
import { call, status } from "../core/api.js";
import { looksLikeEmail, mailtoAddress, splitAddresses } from "../core/addresses.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { makeTile } from "../core/tile.js";
import { ago } from "../core/util.js";
import { membersOf, ownerPub, setRole, shareWith, unshare } from "../data/shared.js";
import { button, heading, make, selectBox, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { recountInbox } from "../inbox-watch.js";
import { openCached } from "./app-files.js";
import { groupInbox, groupInboxRows, openGroup } from "./groups.js";
import { provide } from "./registry.js";
import { actions, appOnScreen, armButton, field, fadeRow, whenNear } from "./share-kit.js";

const TO_MAX = 200;
const NOTE_MAX = 500;
const EMAIL_TO_MAX = 400;
const SUBJECT_MAX = 200;
const MESSAGE_MAX = 5000;
const NEAR_PX = 300;
const KEY_SHOWN = 10;
const NOBODY = "Nobody with that address";

const sayError = (e) => flash(errText(e), true);
const onServer = () => !!status && status.storage === "api";

const hasCollections = (gun) => {
  const c = gun && gun.shared && gun.shared.collections;
  return !!c && (Array.isArray(c) ? c.length > 0 : typeof c === "object" && Object.keys(c).length > 0);
};

function control(tag, cls, max, value = "") {
  const el = document.createElement(tag);
  el.className = cls;
  el.maxLength = max;
  el.value = value;
  return el;
}

// ---- Send to… ----

/** /send-app: sends the app on screen to someone's inbox; `share` ticks "Share its data too" at first. */
export async function cmdSendApp({ share = false } = {}) {
  const app = appOnScreen();
  if (!app) return;
  // The data goes along only when it is the person's own: no space, or a space under their own key.
  let gun = null;
  let mayShare = false;
  if (onServer()) {
    try {
      gun = await call("gun_current_app", { task: app.task });
    } catch {
      gun = null;
    }
    if (gun && gun.uid && hasCollections(gun)) {
      if (!gun.space) mayShare = true;
      else {
        try {
          mayShare = String(gun.space).startsWith((await ownerPub()) + "/");
        } catch {
          mayShare = false;
        }
      }
    }
  }
  await showOverlay("send-app", (root, close) => {
    root.classList.add("send-card");
    const to = control("input", "send-to", TO_MAX);
    to.type = "email";
    to.spellcheck = false;
    const note = control("textarea", "send-note", NOTE_MAX);
    const error = make("p", "card-error");
    error.hidden = true;
    const send = button(L("send.send"), "primary send-go");
    const cancel = button(L("common.cancel"));
    let box = null;
    root.append(heading(L("send.heading", { title: app.title })), field(L("send.to"), to), field(L("send.note"), note));
    if (mayShare) {
      const wrap = make("label", "send-share");
      box = document.createElement("input");
      box.type = "checkbox";
      box.className = "send-share-box";
      box.checked = !!share;
      wrap.append(box, make("span", "", L("send.share_data")));
      root.append(wrap, make("p", "card-note", L("send.share_data_note")));
    }
    let busy = false;
    const ready = () => !busy && looksLikeEmail(to.value.trim());
    const update = () => (send.disabled = !ready());
    const submit = async () => {
      if (!ready()) return;
      busy = true;
      update();
      error.hidden = true;
      const address = to.value.trim();
      try {
        let space = null;
        if (box && box.checked) {
          let person;
          try {
            person = await shareWith({ uid: gun.uid, email: address, role: "member", collections: gun.shared.collections });
          } catch (e) {
            throw rawErr(e).includes(NOBODY) ? L("send.nobody") : e;
          }
          space = `${person.owner}/${gun.uid}`;
        }
        await call("send_current_app", { task: app.task, to: address, note: note.value, gun: space });
        close(true);
        flash(L("send.sent", { title: app.title, to: address }));
      } catch (e) {
        busy = false;
        update();
        error.textContent = errText(e);
        error.hidden = false;
        to.focus();
      }
    };
    to.addEventListener("input", update);
    send.addEventListener("click", submit);
    cancel.addEventListener("click", () => close(null));
    root.append(error, actions(cancel, send));
    update();
    to.focus();
    // Enter sends, from the note too; Shift+Enter is a new line there.
    return { onEnter: submit, onEscape: () => close(null) };
  });
}

// ---- Who has its data ----

/** /app-people: the people the app's shared data is shared with; the owner may change or stop it. */
export async function cmdPeople() {
  const app = appOnScreen();
  if (!app) return;
  let gun;
  let space;
  try {
    gun = await call("gun_current_app", { task: app.task });
    if (!gun || (!gun.space && !hasCollections(gun))) return flash(L("people.no_data"));
    space = await membersOf(gun);
  } catch (e) {
    return sayError(e);
  }
  const then = await showOverlay("people", (root, close) => {
    root.classList.add("people-card");
    const list = make("div", "people-list");
    const members = Array.isArray(space.members) ? space.members : [];
    for (const m of members) {
      const name = m.name || L("people.someone");
      const row = make("div", "people-row");
      row.dataset.pub = String(m.pub || "");
      const text = make("div", "people-text");
      text.append(make("div", "people-name", name), make("div", "people-key", String(m.pub || "").slice(0, KEY_SHOWN)));
      row.append(text);
      if (space.mine) {
        const choices = [["member", L("people.can_change")], ["viewer", L("people.can_look")]];
        const role = selectBox("people-role", choices, m.role === "viewer" ? "viewer" : "member");
        let was = role.value;
        role.addEventListener("change", async () => {
          role.disabled = true;
          try {
            await setRole(space.uid, m.pub, role.value);
            was = role.value;
            flash(L("people.changed", { name }));
          } catch (e) {
            role.value = was;
            sayError(e);
          } finally {
            role.disabled = false;
          }
        });
        const stop = button(L("people.stop"), "people-stop");
        armButton(stop, async () => {
          await unshare(space.uid, m.pub);
          fadeRow(row);
        }, sayError);
        row.append(role, stop);
      } else {
        row.append(make("span", "people-role-text", L(m.role === "viewer" ? "people.can_look" : "people.can_change")));
      }
      list.append(row);
    }
    const empty = make("p", "card-note", L("people.none"));
    empty.hidden = members.length > 0;
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    const buttons = [done];
    if (space.mine) {
      const more = button(L("people.share_more"), "people-share");
      more.addEventListener("click", () => close(() => cmdSendApp({ share: true })));
      buttons.unshift(more);
    }
    root.append(heading(L("people.heading", { title: app.title })), list, empty, actions(...buttons));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
  if (typeof then === "function") await then();
}

// ---- Email ----

/** /send-email: an e-mail about the app on screen, through the server when it sends mail, else the email app. */
export async function cmdSendEmail() {
  const app = appOnScreen();
  if (!app) return;
  const viaServer = !!(status && status.mail);
  await showOverlay("send-email", (root, close, signal) => {
    root.classList.add("email-card");
    const to = control("input", "email-to", EMAIL_TO_MAX);
    to.spellcheck = false;
    const subject = control("input", "email-subject", SUBJECT_MAX, app.title);
    const message = control("textarea", "email-message", MESSAGE_MAX, L("email.body", { title: app.title }));
    const linkNote = make("p", "card-note email-link-note", L("email.link_note"));
    linkNote.hidden = true;
    const error = make("p", "card-error");
    error.hidden = true;
    const send = button(L(viaServer ? "email.send" : "email.open"), "primary email-go");
    const cancel = button(L("common.cancel"));
    let busy = false;
    let typed = false;
    const addresses = () => splitAddresses(to.value);
    const ready = () => {
      const list = addresses();
      if (busy || !list.every(looksLikeEmail)) return false;
      return !viaServer || (list.length > 0 && !!subject.value.trim() && !!message.value.trim());
    };
    const update = () => (send.disabled = !ready());
    for (const el of [to, subject, message]) el.addEventListener("input", update);
    message.addEventListener("input", () => (typed = true));
    send.addEventListener("click", async () => {
      if (!ready()) return;
      busy = true;
      update();
      const list = addresses();
      try {
        if (viaServer) {
          await call("send_email", { to: list, subject: subject.value.trim(), body: message.value });
          close(true);
          flash(L("email.sent", { title: app.title, to: list.join(", ") }));
        } else {
          await call("open_email", { url: mailtoAddress(list, subject.value, message.value) });
          close(true);
          flash(L("email.opened"));
        }
      } catch (e) {
        busy = false;
        update();
        error.textContent = errText(e);
        error.hidden = false;
      }
    });
    cancel.addEventListener("click", () => close(null));
    root.append(
      heading(L("email.heading", { title: app.title })),
      field(L(viaServer ? "email.to" : "email.to_optional"), to),
      field(L("email.subject"), subject),
      field(L("email.message"), message),
      linkNote,
      error,
      actions(cancel, send),
    );
    update();
    to.focus();
    // The address of the app's web page goes into the message, unless the person has written in it.
    call("current_app_pages", { task: app.task })
      .then((pages) => {
        const page = Array.isArray(pages) ? pages.find((p) => p && p.url) : null;
        if (!page || signal.aborted) return;
        linkNote.hidden = false;
        if (!typed) message.value = `${L("email.body_link", { title: app.title })}\n\n${page.url}`;
        update();
      })
      .catch(() => {});
    return { onEscape: () => close(null) };
  });
}

// ---- Inbox ----

/** /inbox: the apps others sent and the groups' invitations and requests. */
export async function cmdInbox() {
  let items;
  try {
    items = await call("inbox_list", { pictures: false });
  } catch (e) {
    return sayError(e);
  }
  items = Array.isArray(items) ? items : [];
  const waiting = await groupInbox();
  const accepted = new Map();
  const then = await showOverlay("inbox", (root, close, signal) => {
    root.classList.add("inbox-card");
    const line = make("p", "card-sub inbox-count");
    const groupRows = groupInboxRows(waiting, {
      onAnswered: () => count(),
      openIt: (id) => close(() => openGroup(id)),
    });
    const list = make("div", "inbox-list");
    const count = () => {
      const n = items.filter((i) => !accepted.has(i.id)).length;
      line.textContent = n ? L("inbox.count", { n }) : groupRows.length ? "" : L("inbox.nothing");
    };
    root.append(heading(L("inbox.heading")), line);
    if (groupRows.length) {
      const section = make("div", "inbox-groups");
      section.append(make("h3", "inbox-sub", L("inbox.groups")), ...groupRows);
      root.append(section);
      if (items.length) root.append(make("h3", "inbox-sub", L("inbox.apps")));
    }
    for (const item of items) list.append(appRow(item));
    root.append(list);
    if (!items.length && !groupRows.length) root.append(make("p", "card-note", L("inbox.empty_help")));
    count();

    function appRow(item) {
      const row = make("div", "inbox-row");
      row.dataset.id = String(item.id);
      const tile = makeTile(item.title);
      const text = make("div", "inbox-text");
      const from = make("div", "inbox-from", L("inbox.from", { name: item.from_name || item.from_email || "", when: ago(item.sent_at) }));
      if (item.from_email) from.title = item.from_email;
      text.append(make("div", "inbox-title", item.title || ""), from);
      if (item.note) text.append(make("p", "inbox-note", item.note));
      // Accepting ties the app to the sender's shared data: the person learns it before, not after.
      if (typeof item.gun === "string" && item.gun.includes("/")) {
        text.append(make("p", "inbox-brings-data", L("inbox.brings_data", { name: item.from_name || item.from_email || "" })));
      }
      const tools = make("div", "inbox-tools");
      const decline = button(L("inbox.decline"), "inbox-decline");
      const accept = button(L("inbox.accept"), "primary inbox-accept");
      tools.append(decline, accept);
      row.append(tile, text, tools);
      if (!tile.setPicture(item.thumb)) {
        whenNear(row, list, NEAR_PX, async () => {
          try {
            tile.setPicture(await call("inbox_thumb", { id: item.id }));
          } catch {
            // The coloured tile stays.
          }
        }, signal);
      }
      armButton(decline, async () => {
        accept.disabled = true;
        try {
          await call("inbox_decline", { id: item.id });
        } catch (e) {
          accept.disabled = false;
          throw e;
        }
        items = items.filter((i) => i !== item);
        fadeRow(row, count);
      }, sayError);
      accept.addEventListener("click", async () => {
        accept.disabled = decline.disabled = true;
        try {
          const answer = await call("inbox_accept", { id: item.id });
          accepted.set(item.id, answer.app_id);
          flash(L("inbox.accepted", { title: answer.title || item.title || "" }));
          const open = button(L("common.open"), "inbox-open");
          open.addEventListener("click", () => close(() => openCached(answer.app_id)));
          tools.replaceChildren(make("span", "inbox-in-library", L("inbox.in_library")), open);
          count();
        } catch (e) {
          accept.disabled = decline.disabled = false;
          sayError(e);
        }
      });
      return row;
    }
    const done = button(L("common.done"), "primary inbox-done");
    done.addEventListener("click", () => close(null));
    root.append(actions(done));
    done.focus({ preventScroll: true });
    return { onEscape: () => close(null) };
  });
  await recountInbox();
  if (typeof then === "function") {
    try {
      await then();
    } catch (e) {
      sayError(e);
    }
  }
}

provide("/send-app", () => cmdSendApp());
provide("/app-people", cmdPeople);
provide("/send-email", cmdSendEmail);
provide("/inbox", cmdInbox);
