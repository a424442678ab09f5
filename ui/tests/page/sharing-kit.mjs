// Shared set-up of the sharing cards' page tests: a library on a server, running a slash command through the
// page's own registry, the shared-data page operations served as fakes in place of their real ones, and small
// readers of the open card.
import { readFileSync } from "node:fs";
import { readyStatus, until } from "./stage-kit.mjs";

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
  until(page, (src) => new RegExp(src).test(document.querySelector("#caption .text")?.textContent ?? ""), re.source, { what: "caption " + re });

/**
 * Serves a page module with some of its exports replaced: the real file goes out under "<name>.real.js" and the
 * module's own path answers `export *` from it plus the replacements, so every other name the page imports (at
 * boot, say) is the real one. A replaced name the real module no longer exports fails here, not as a page that
 * never boots.
 */
export function standIn(pagePath, replacements) {
  const real = readFileSync(new URL("../.." + pagePath, import.meta.url), "utf8");
  const exported = new Set([...real.matchAll(/^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([\w$]+)/gm)].map((m) => m[1]));
  const missing = Object.keys(replacements).filter((name) => !exported.has(name));
  if (missing.length) throw new Error(`${pagePath} does not export ${missing.join(", ")}`);
  const realPath = pagePath.replace(/\.js$/, ".real.js");
  const base = realPath.slice(realPath.lastIndexOf("/") + 1);
  const body = [`export * from "./${base}";`, ...Object.entries(replacements).map(([name, src]) => `export const ${name} = ${src};`)];
  return { [pagePath]: body.join("\n"), [realPath]: real };
}

// Each shared-data operation records its arguments in window.__shared and answers what window.__sharedAnswers
// holds for it (a function of the arguments; a thrown text fails the call).
const op = (name) => `(...args) => {
  (window.__shared ||= []).push([${JSON.stringify(name)}, JSON.parse(JSON.stringify(args))]);
  const fn = (window.__sharedAnswers || {})[${JSON.stringify(name)}];
  return fn ? Promise.resolve().then(() => fn(...args)) : Promise.reject(new Error("no fake for ${name}"));
}`;
const OPERATIONS = ["ownerPub", "shareWith", "membersOf", "setRole", "unshare", "groupChat"];

// A chat pane that records what it was mounted for and when its signal ends it.
const MOUNT_CHAT = `function mountChat(pane, { open, owner, ownerName, signal }) {
  (window.__chats ||= []).push({ owner, ownerName });
  pane.dataset.chat = owner;
  pane.textContent = "chat of " + ownerName;
  signal.addEventListener("abort", () => (window.__chatClosed = (window.__chatClosed || 0) + 1));
  open();
}`;

/** The sharing cards' shared-data operations and chat pane as stand-ins; the rest of those modules is real. */
export const sharedFiles = {
  ...standIn("/js/data/shared.js", Object.fromEntries(OPERATIONS.map((name) => [name, op(name)]))),
  ...standIn("/js/data/chat.js", { mountChat: MOUNT_CHAT }),
};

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
