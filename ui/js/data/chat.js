// A group's chat pane: the `messages` collection of the group's shared-data space, drawn and added to through
// the account's data host. Who wrote a message is the record's writer, named from the space's members, never
// from anything inside the message; every text goes into the page as text. Failures stay in the pane.
import { L } from "../core/i18n.js";
import { utf8Length } from "./shared-rules.js";

const LOOK_VISIBLE = 1500;
const LOOK_HIDDEN = 9000;
const NAMES_EVERY = 30000;
const GROUP_WITHIN = 5 * 60 * 1000;
const MAX_FIELD = 2000;
const MAX_VALUE_BYTES = 3500;
const FIELD_HEIGHT = 140;
const NEAR_END = 40;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** The page's language for dates; its formal and informal variants write dates as the base language. */
function dateLanguage() {
  const lang = String((window.i18n && window.i18n.lang) || "en");
  return lang.replace(/-(formal|informal)$/i, "");
}

const dayOf = (d) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

export function dayLine(at, now = new Date()) {
  const d = new Date(at);
  if (dayOf(d) === dayOf(now)) return L("chat.today");
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayOf(d) === dayOf(yesterday)) return L("chat.yesterday");
  const options = { weekday: "long", month: "long", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) options.year = "numeric";
  try {
    return new Intl.DateTimeFormat(dateLanguage(), options).format(d);
  } catch {
    return new Intl.DateTimeFormat("en", options).format(d);
  }
}

const two = (n) => String(n).padStart(2, "0");
const clock = (at) => {
  const d = new Date(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

/** What the state line says about a failure. */
export function chatTrouble(message) {
  const text = String(message || "");
  if (/does not keep shared data|not available in this copy/i.test(text)) return L("chat.no_shared");
  if (/shares nothing yet|cannot be reached/i.test(text)) return L("chat.setting_up");
  return text;
}

/**
 * Fills `pane` with a group's chat and keeps it live until `signal` aborts. `open` answers the space and this
 * account's key; `owner` is the key from the group's chat link, `ownerName` the group owner's name.
 */
export function mountChat(pane, { open, owner, ownerName, signal }) {
  const list = el("div", "chat-list");
  list.setAttribute("role", "log");
  list.setAttribute("aria-live", "polite");
  list.setAttribute("aria-label", L("chat.list"));
  const state = el("p", "chat-state", L("chat.setting_up"));
  state.setAttribute("role", "status");
  const form = el("form", "chat-form");
  const field = el("textarea", "chat-field");
  field.rows = 1;
  field.maxLength = MAX_FIELD;
  field.placeholder = L("chat.placeholder");
  field.setAttribute("aria-label", L("chat.placeholder"));
  const send = el("button", "chat-send", L("chat.send"));
  send.type = "submit";
  field.disabled = send.disabled = true;
  form.append(field, send);
  pane.replaceChildren(list, state, form);

  if (!owner) {
    state.textContent = L("chat.no_shared");
    form.remove();
    return;
  }

  let space = null;
  let me = null;
  let seq = null;
  let member = false;
  let messages = [];
  let names = new Map();
  let namesAt = 0;
  let drawn = "";
  let timer = null;
  let looking = null;
  let again = false;

  const stopped = () => signal && signal.aborted;

  async function loadNames() {
    const members = await space.members();
    names = new Map(members.map((m) => [m.pub, m.name]));
    namesAt = Date.now();
  }

  function writerOf(m) {
    if (m.mine || m.author === me) return { key: me, name: L("chat.you") };
    if (m.author === "owner" || m.author === owner) return { key: owner, name: ownerName || "" };
    if (names.has(m.author)) return { key: m.author, name: names.get(m.author) || L("chat.member") };
    return { key: m.author, name: L("chat.left") };
  }

  function draw() {
    const shown = messages
      .filter((m) => m.value && typeof m.value === "object" && typeof m.value.t === "string")
      .sort((a, b) => a.at - b.at || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    const signature = JSON.stringify([shown.map((m) => [m.key, m.at]), [...names]]);
    if (member) state.textContent = shown.length ? "" : L("chat.empty");
    if (signature === drawn) return;
    drawn = signature;
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_END || !list.childElementCount;
    const now = new Date();
    const nodes = [];
    let day = null;
    let last = null;
    for (const m of shown) {
      const d = dayOf(new Date(m.at));
      if (d !== day) {
        nodes.push(el("div", "chat-day", dayLine(m.at, now)));
        day = d;
        last = null;
      }
      const writer = writerOf(m);
      const item = el("div", "chat-message");
      item.dataset.key = m.key;
      if (writer.key === me) item.classList.add("mine");
      if (!(last && last.key === writer.key && m.at - last.at < GROUP_WITHIN)) item.append(el("div", "chat-name", writer.name));
      item.append(el("div", "chat-text", m.value.t), el("time", "chat-time", clock(m.at)));
      nodes.push(item);
      last = { key: writer.key, at: m.at };
    }
    list.replaceChildren(...nodes);
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function schedule() {
    clearTimeout(timer);
    if (stopped()) return;
    timer = setTimeout(lookNow, document.hidden ? LOOK_HIDDEN : LOOK_VISIBLE);
  }

  async function look() {
    try {
      if (!space) {
        const got = await open();
        space = got.space;
        me = got.pub;
        await loadNames();
      }
      const answer = await space.list(seq === null ? {} : { since: seq });
      if (stopped() || answer.unchanged) return;
      seq = answer.seq;
      member = answer.role === "member" || answer.role === "owner";
      field.disabled = send.disabled = !member;
      if (!member) state.textContent = L("chat.joining");
      const messagesOf = answer.collections && answer.collections.messages;
      messages = messagesOf ? messagesOf.records : [];
      if (Date.now() - namesAt > NAMES_EVERY) await loadNames();
      draw();
    } catch (e) {
      if (!stopped()) state.textContent = chatTrouble(e && e.message ? e.message : e);
    }
  }

  /** One look at a time; a look asked for meanwhile runs right after. */
  function lookNow() {
    if (stopped()) return Promise.resolve();
    if (looking) {
      again = true;
      return looking;
    }
    clearTimeout(timer);
    looking = (async () => {
      do {
        again = false;
        await look();
      } while (again && !stopped());
      looking = null;
      schedule();
    })();
    return looking;
  }

  function grow() {
    field.style.height = "auto";
    field.style.height = `${Math.min(field.scrollHeight, FIELD_HEIGHT)}px`;
  }

  async function sendMessage() {
    const text = field.value.trim();
    if (!text || !space || !member) return;
    const value = { t: text };
    if (utf8Length(JSON.stringify(value)) > MAX_VALUE_BYTES) {
      state.textContent = L("chat.too_long");
      return;
    }
    try {
      await space.op({ op: "add", collection: "messages", value });
      field.value = "";
      grow();
      seq = null;
      await lookNow();
      list.scrollTop = list.scrollHeight;
    } catch (e) {
      state.textContent = chatTrouble(e && e.message ? e.message : e);
    } finally {
      field.focus();
    }
  }

  field.addEventListener("input", grow);
  field.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    sendMessage();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    sendMessage();
  });
  if (signal)
    signal.addEventListener("abort", () => {
      clearTimeout(timer);
    });
  lookNow();
}
