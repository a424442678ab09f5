// The inbox watcher: every few minutes (and at once after a change in the groups or when the Inbox closes)
// it counts what waits in the person's inbox on the server, shows the count beside the person's picture, and
// tells about each new thing once, by a system notification or a message in the page. It is quiet: it never
// shows an error, and it asks nothing while there is no inbox (a library on this computer, offline, or not
// signed in).
import { callQuietly, onStatus, status } from "./core/api.js";
import { L } from "./core/i18n.js";
import { flash } from "./stage/layout.js";
import { onGroupsChanged } from "./commands/group-events.js";
import { checkIntervalMs, counterText, noticeFor, sortTold, waitingItems, withoutAccessKeys } from "./inbox-count.js";

const TOLD_KEY = "inbox.told";

let timer = 0;
let started = false;
let hadInbox = null;
let hadInterval = null;
let round = 0;

const intervalNow = () => checkIntervalMs(status ? status.inbox_check_minutes : undefined);

/** Whether the person has an inbox now: a library on a server, online, signed in where that is needed. */
export function hasInbox(s = status) {
  return !!s && s.storage === "api" && !s.offline && !(s.auth && s.auth.required && !s.auth.signed_in);
}

function readTold() {
  try {
    const told = JSON.parse(localStorage.getItem(TOLD_KEY) || "[]");
    return Array.isArray(told) ? told : [];
  } catch {
    return [];
  }
}

function writeTold(ids) {
  try {
    localStorage.setItem(TOLD_KEY, JSON.stringify(ids));
  } catch {
    // Not kept: the same things are told again next time.
  }
}

function counter() {
  let dot = document.getElementById("inbox-dot");
  if (!dot) {
    dot = document.createElement("button");
    dot.type = "button";
    dot.id = "inbox-dot";
    dot.hidden = true;
    dot.addEventListener("click", () => import("./commands/inbox.js").then((m) => m.cmdInbox()));
    document.body.append(dot);
  }
  return dot;
}

function showCount(n) {
  const dot = counter();
  dot.hidden = n === 0;
  dot.textContent = counterText(n);
  const label = L("inbox.waiting", { n });
  dot.title = label;
  dot.setAttribute("aria-label", label);
}

async function tell(fresh) {
  const where = withoutAccessKeys(`${L("filemenu.share")} > ${L("filemenu.inbox")}`);
  const { key, params } = noticeFor(fresh, where);
  const text = L(key, params);
  let shown = false;
  try {
    shown = (await callQuietly("notify_inbox", { title: L("inbox.heading"), body: text })) === true;
  } catch {
    shown = false;
  }
  if (!shown) flash(text);
}

async function check() {
  if (!hasInbox()) {
    showCount(0);
    return;
  }
  let apps;
  try {
    apps = await callQuietly("inbox_list", { pictures: false });
  } catch {
    return;
  }
  // The groups' module is loaded only where there is an inbox to count.
  const waiting = await (await import("./commands/groups.js")).groupInbox();
  const items = waitingItems(Array.isArray(apps) ? apps : [], waiting.invitations, waiting.requests);
  showCount(items.length);
  const { fresh, told } = sortTold(readTold(), items);
  writeTold(told);
  if (fresh.length) await tell(fresh);
}

/** Checks at once. */
export function recountInbox() {
  return check().catch((e) => console.error("brelin: the inbox check failed", e));
}

/** Starts or restarts the checks: at once, then each interval after the previous check has ended. They start
 * again whenever having an inbox, or the check interval, changes in the status. */
export function watchInbox() {
  if (!started) {
    started = true;
    onStatus(() => {
      if (hasInbox() !== hadInbox || intervalNow() !== hadInterval) watchInbox();
    });
    onGroupsChanged(() => recountInbox());
  }
  hadInbox = hasInbox();
  hadInterval = intervalNow();
  clearTimeout(timer);
  timer = 0;
  const mine = ++round;
  const loop = async () => {
    await recountInbox();
    if (mine === round) timer = setTimeout(loop, intervalNow());
  };
  loop();
}
