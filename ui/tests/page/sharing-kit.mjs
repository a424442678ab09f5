// Shared set-up of the sharing cards' page tests: a library on a server, running a slash command through the
// page's own registry, the shared-data page operations served as fakes in place of their module, and small
// readers of the open card.
import { until } from "./stage-kit.mjs";
import { readyStatus } from "./stage-kit.mjs";

export const ada = { name: "Ada Lovelace", email: "ada@example.com" };

/** A library on a server, signed in. */
export const serverStatus = (over = {}) =>
  readyStatus({
    storage: "api",
    api_url: "https://brelin.example",
    auth: { required: true, signed_in: true, user: { id: "u-ada", email: ada.email } },
    me: ada,
    ...over,
  });

export const callsOf = (s, cmd) => s.host.calls.filter((c) => c.cmd === cmd);

/** Runs a slash command as the registry runs it, without waiting for its card to close. */
export const runCommand = (page, name) =>
  page.evaluate(async (name) => {
    const { commandNamed } = await import("/js/commands/registry.js");
    window.__ran = undefined;
    Promise.resolve(commandNamed(name).run("")).then(
      () => (window.__ran = { ok: true }),
      (e) => (window.__ran = { error: String((e && e.message) || e) }),
    );
  }, name);

export const cardOpen = () => !document.getElementById("overlay").hidden;
export const cardText = (page) => page.evaluate(() => document.getElementById("card").textContent);
export const captionText = (page) => page.evaluate(() => document.querySelector("#caption .text").textContent);
export const waitCaption = (page, re) =>
  until(page, (src) => new RegExp(src).test(document.querySelector("#caption .text").textContent), re.source, { what: "caption " + re });

/**
 * Page modules served in place of the shared-data operations: each operation records its arguments in
 * window.__shared and answers what window.__sharedAnswers holds for it (a function of the arguments; a thrown
 * text fails the call).
 */
export const SHARED_FAKE = `
const op = (name) => async (...args) => {
  (window.__shared ||= []).push([name, JSON.parse(JSON.stringify(args))]);
  const fn = (window.__sharedAnswers || {})[name];
  if (!fn) throw new Error("no fake for " + name);
  return fn(...args);
};
export const ownerPub = op("ownerPub");
export const shareWith = op("shareWith");
export const membersOf = op("membersOf");
export const setRole = op("setRole");
export const unshare = op("unshare");
export const groupChat = op("groupChat");
`;
export const CHAT_FAKE = `
export function mountChat(pane, { open, owner, ownerName, signal }) {
  (window.__chats ||= []).push({ owner, ownerName });
  pane.dataset.chat = owner;
  pane.textContent = "chat of " + ownerName;
  signal.addEventListener("abort", () => (window.__chatClosed = (window.__chatClosed || 0) + 1));
  open();
}
`;
export const sharedFiles = { "/js/data/shared.js": SHARED_FAKE, "/js/data/chat.js": CHAT_FAKE };

/** Puts an app on screen in the front task, as its events would. */
export const putApp = (page, id = 7, title = "Clock") =>
  page.evaluate(
    async ({ id, title }) => {
      const { front } = await import("/js/stage/tasks.js");
      front.widget = true;
      front.appId = id;
      front.widgetTitle = title;
    },
    { id, title },
  );
