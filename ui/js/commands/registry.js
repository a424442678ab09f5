// The registry of slash commands: every action of the host page that a person can name, in one ordered list,
// with the rules that decide who may use which, the titled sections of the menus and the help card.
//
// Handlers of areas that are not in this build yet say so when they run ("<name> is not available in this
// build yet."); each area's module replaces its stand-in here when it lands.
import { canChat, canPickEffort, canPickModel, canUseModel, canUseTools, hasServer, isAdmin, quitApp, status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { infoCard } from "../overlays.js";
import { flash, setPresenting } from "../stage/layout.js";
import { closeTask, front, newTask } from "../stage/tasks.js";
import { cmdClear, cmdClearAll, cmdRebuild, cmdStats } from "./conversation.js";
import { cmdSignIn, cmdSignOut } from "./signin.js";
import { shownName } from "./aliases.js";

const later = (name) => () => {
  throw new Error(`${name} is not available in this build yet.`);
};
const hint = (key) => () => flash(L(key));

// Bound when their modules load, so that this module stays free of import cycles with them.
const late = {};
/** Lets a module that imports the registry provide a handler (the synonyms card, the model tools card). */
export function provide(name, run) {
  late[name] = run;
}

// The modules that provide the handlers of the other areas' commands, loaded the first time one of their
// commands runs rather than at start: the page starts without their code. Each import names its module in so
// many words, so that a build step that bundles the page sees them all.
const PROVIDERS = [
  [() => import("./allowed-domains.js"), ["/allowed-domains"]],
  [() => import("./app-files.js"), ["/open-app", "/save-app", "/app-save", "/export-answer", "/export-to-pdf", "/export-to-powerpoint",
    "/import-app", "/import-apps", "/app-export-to-html", "/export-all", "/import-all", "/import-local-db"]],
  [() => import("./app-shortcut.js"), ["/export-as-widget", "/export-as-app"]],
  [() => import("./appearance.js"), ["/theme", "/art"]],
  [() => import("./chat.js"), ["/ask-question"]],
  [() => import("./citations.js"), ["/citations"]],
  [() => import("./completed.js"), ["/app-lock", "/app-edit"]],
  [() => import("./connectors.js"), ["/connectors"]],
  [() => import("./databases.js"), ["/databases"]],
  [() => import("./design-systems.js"), ["/design-systems"]],
  [() => import("./discover.js"), ["/discover"]],
  [() => import("./duplicate.js"), ["/app-duplicate"]],
  [() => import("./files.js"), ["/files"]],
  [() => import("./folders.js"), ["/folders"]],
  [() => import("./groups.js"), ["/groups", "/new-group", "/join-group", "/share-to-group", "/group-invitations", "/blocked"]],
  [() => import("./inbox.js"), ["/send-app", "/app-people", "/send-email", "/inbox"]],
  [() => import("./layouts.js"), ["/layout", "/close-window"]],
  [() => import("./model-tools.js"), ["/model-tools"]],
  [() => import("./my-apps.js"), ["/my-apps", "/app-delete", "/purge-deleted-apps"]],
  [() => import("./privacy-log.js"), ["/privacy-log"]],
  [() => import("./prompt-test.js"), ["/prompt-test"]],
  [() => import("./prompts-show.js"), ["/prompts-show"]],
  [() => import("../publish.js"), ["/app-publish-to-web", "/app-make-interactive", "/app-unpublish"]],
  [() => import("./published.js"), ["/published"]],
  [() => import("./rename.js"), ["/rename"]],
  [() => import("./security.js"), ["/security"]],
  [() => import("./settings.js"), ["/settings", "/debug", "/effort", "/auto-fix", "/coach", "/mode", "/go-offline", "/go-online",
    "/prompt-select-system"]],
  [() => import("./soundfonts.js"), ["/soundfonts"]],
  [() => import("./speech.js"), ["/speech"]],
  [() => import("./synonyms.js"), ["/synonyms"]],
  [() => import("./versions.js"), ["/app-undo", "/app-redo", "/app-versions"]],
];
const PROVIDER = new Map(PROVIDERS.flatMap(([load, names]) => names.map((name) => [name, load])));

// A handler already provided runs at once; otherwise its module is loaded first (it provides on load).
const lateRun = (name) => (arg) => {
  const load = PROVIDER.get(name);
  if (late[name] || !load) return (late[name] || later(name))(arg);
  return load().then(() => (late[name] || later(name))(arg));
};

// The account cards and the update check: their modules load the first time one of their commands runs.
const account = () => import("./account.js");
const myAccount = () => import("./my-account.js");
const update = () => import("../update.js");

const NAMES = [
  "/model-login", "/model", "/theme", "/art", "/design-systems", "/soundfonts", "/speech", "/debug", "/effort",
  "/auto-fix", "/coach", "/mode", "/go-offline", "/ask-question", "/new", "/close", "/clear", "/clear-all",
  "/present", "/rebuild", "/r", "/w", "/ws", "/scholar", "/open-ui", "/like-app", "/citations", "/prompts-show",
  "/prompt-test", "/layout", "/close-window", "/cw", "/stats", "/folders", "/files", "/databases",
  "/app-make-public", "/app-publish-to-web", "/app-make-interactive", "/app-unpublish", "/published", "/send-app",
  "/app-people", "/send-email", "/inbox", "/groups", "/new-group", "/join-group", "/share-to-group",
  "/group-invitations", "/blocked", "/connectors", "/privacy-log", "/security", "/allowed-domains", "/settings",
  "/prompt-select-system", "/my-apps", "/rename", "/app-duplicate", "/app-lock", "/app-edit", "/app-delete",
  "/purge-deleted-apps", "/app-versions", "/app-undo", "/app-redo", "/save-app", "/open-app", "/app-save",
  "/discover", "/export-answer", "/export-to-powerpoint", "/export-to-pdf", "/export-as-widget", "/export-as-app",
  "/app-export-to-html", "/import-app", "/import-apps", "/export-all", "/import-all", "/import-local-db", "/status",
  "/my-account", "/model-logout", "/classification-login", "/classification-logout", "/brelin-login",
  "/brelin-logout", "/go-online", "/help", "/model-tools", "/synonyms", "/welcome", "/check-update", "/quit",
];

const OWN = {
  "/model-login": () => account().then((m) => m.cmdLogin()),
  "/model": (arg) => account().then((m) => m.cmdModel(arg)),
  "/model-logout": () => account().then((m) => m.cmdLogout()),
  "/classification-login": () => account().then((m) => m.cmdClarifierLogin()),
  "/classification-logout": () => account().then((m) => m.cmdClarifierLogout()),
  "/status": () => account().then((m) => m.cmdStatus()),
  "/stats": () => cmdStats(),
  "/new": () => newTask(),
  "/close": () => closeTask(front),
  "/clear": () => cmdClear(),
  "/clear-all": () => cmdClearAll(),
  "/present": () => setPresenting(true),
  "/rebuild": () => cmdRebuild(),
  "/r": () => cmdRebuild(),
  "/w": hint("cmd.w_hint"),
  "/ws": hint("cmd.ws_hint"),
  "/scholar": hint("cmd.scholar_hint"),
  "/open-ui": hint("cmd.open_ui_hint"),
  "/like-app": hint("cmd.like_app_hint"),
  "/cw": lateRun("/close-window"),
  "/my-account": () => myAccount().then((m) => m.cmdMyAccount()),
  "/brelin-login": () => cmdSignIn(),
  "/brelin-logout": () => cmdSignOut(),
  "/help": () => cmdHelp(),
  "/synonyms": lateRun("/synonyms"),
  "/model-tools": lateRun("/model-tools"),
  "/check-update": () => update().then((m) => m.cmdCheckUpdate()),
  "/quit": () => quitApp(),
};

/** The commands in registry order: `name`, `run` (the text after the name), `takesApp` for /like-app. */
export const COMMANDS = Object.freeze(
  NAMES.map((name) =>
    Object.freeze({ name, run: OWN[name] || lateRun(name), ...(name === "/like-app" ? { takesApp: true } : {}) }),
  ),
);

const BY_NAME = new Map(COMMANDS.map((c) => [c.name, c]));

/** The command record of an own name, or null. */
export function commandNamed(name) {
  return BY_NAME.get(name) || null;
}

const SERVER_SIGN_IN = new Set(["/brelin-login", "/brelin-logout"]);
const GROUP_COMMANDS = ["/groups", "/new-group", "/join-group", "/share-to-group", "/group-invitations", "/blocked"];
const SERVER_ONLY = new Set(["/go-offline", "/app-make-public", "/send-app", "/app-people", "/inbox", ...GROUP_COMMANDS]);
const ADMIN_MODEL = new Set(["/prompt-select-system", "/model-tools", "/prompt-test", "/classification-login", "/classification-logout"]);
const TOOLS = new Set([
  "/mode", "/soundfonts", "/speech", "/files", "/folders", "/connectors", "/privacy-log", "/synonyms", "/security",
  "/export-all", "/import-all", "/import-local-db", "/purge-deleted-apps", "/debug",
]);
const GUEST = new Set([
  "/my-apps", "/discover", "/rename", "/app-delete", "/new", "/close", "/present", "/layout", "/close-window", "/cw",
  "/status", "/my-account", "/settings", "/allowed-domains", "/brelin-login", "/brelin-logout", "/go-online",
  "/go-offline", "/help", "/welcome", "/check-update", "/quit",
]);

/**
 * Whether this program can add an app to the system's applications menu: only a desktop program that makes
 * such shortcuts says so, through a capability flag of its page-side API (never guessed from the user agent).
 */
export function canExportAsApp() {
  const host = window.__BRELIN__;
  return !!(host && host.capabilities && host.capabilities.exportAsApp === true);
}

/** Whether a command (record or own name) applies to this run and the person's role. */
export function isAvailable(command) {
  const name = typeof command === "string" ? command : command.name;
  if (name === "/export-as-app" && !canExportAsApp()) return false;
  if (status && status.offline && SERVER_SIGN_IN.has(name)) return false;
  // Without any server there is no account to sign in to and no gallery.
  if (!hasServer() && (SERVER_SIGN_IN.has(name) || name === "/discover")) return false;
  const onServer = !!status && status.storage === "api";
  if (onServer && name === "/go-online") return false;
  if (!onServer && SERVER_ONLY.has(name)) return false;
  if (!canUseModel()) return GUEST.has(name);
  if (!isAdmin() && ADMIN_MODEL.has(name)) return false;
  if (name === "/model") return canPickModel();
  if (name === "/effort") return canPickEffort();
  if (name === "/ask-question") return canChat();
  return canUseTools() || !TOOLS.has(name);
}

const SECTIONS = [
  ["setup", ["/model-login", "/model-logout", "/classification-login", "/classification-logout", "/brelin-login",
    "/brelin-logout", "/my-account", "/theme", "/status", "/settings", "/security", "/allowed-domains", "/connectors",
    "/privacy-log", "/folders", "/soundfonts", "/speech", "/go-offline"]],
  ["working", ["/ask-question", "/new", "/close", "/prompts-show", "/present", "/rebuild", "/close-window", "/layout"]],
  ["library", ["/my-apps", "/discover", "/app-make-public", "/app-publish-to-web", "/app-make-interactive",
    "/app-unpublish", "/published", "/send-app", "/app-people", "/send-email", "/inbox", "/design-systems", "/app-save",
    "/app-versions", "/rename", "/app-duplicate", "/app-lock", "/app-edit", "/app-undo", "/app-redo", "/citations",
    "/app-delete", "/purge-deleted-apps"]],
  ["groups", GROUP_COMMANDS],
  ["files", ["/files", "/databases", "/save-app", "/open-app", "/export-answer", "/export-to-powerpoint",
    "/export-to-pdf", "/export-as-widget", "/export-as-app", "/app-export-to-html", "/import-app", "/import-apps",
    "/export-all", "/import-all", "/import-local-db"]],
  ["diagnostics", ["/debug"]],
  ["general", ["/go-online", "/help", "/model-tools", "/synonyms", "/welcome", "/check-update", "/quit"]],
];
const ADVANCED = ["/w", "/model", "/effort", "/art", "/stats", "/prompt-select-system", "/prompt-test", "/scholar",
  "/open-ui", "/like-app", "/r", "/mode", "/ws", "/cw", "/clear", "/clear-all", "/auto-fix", "/coach"];
const LISTED = new Set([...SECTIONS.flatMap(([, names]) => names), ...ADVANCED]);
const OTHER = NAMES.filter((n) => !LISTED.has(n));

/**
 * The sections in order, each { id, title, names } with only the commands available now; "other" only when
 * some command is in no section.
 */
export function commandSections() {
  const all = [...SECTIONS];
  if (OTHER.length) all.push(["other", OTHER]);
  all.push(["advanced", ADVANCED]);
  return all.map(([id, names]) => ({ id, title: L("help.section." + id), names: names.filter(isAvailable) }));
}

const KEY_ROWS = [
  ["help.k.enter", "help.key.enter"],
  ["help.k.shift_enter", "help.key.shift_enter"],
  ["help.k.esc", "help.key.esc"],
  ["help.k.ctrl_r", "help.key.ctrl_r"],
  ["help.k.ctrl_n", "help.key.ctrl_n"],
  ["help.k.ctrl_tab", "help.key.ctrl_tab"],
  [null, "help.key.f11", "F11"],
  [null, "help.key.f10", "F10"],
  ["help.k.ctrl_l", "help.key.ctrl_l"],
  ["help.k.zoom", "help.key.zoom"],
  ["help.k.zoom_reset", "help.key.zoom_reset"],
  ["help.k.ctrl_q", "help.key.ctrl_q"],
];

/** The description of a command in the interface language. */
export function describe(name) {
  return L("cmd." + name);
}

/** Opens the help card: every available command by section, then the keyboard shortcuts. */
export function cmdHelp() {
  const parts = commandSections().map(
    (s) =>
      `<section><h3>${esc(s.title)}</h3><dl>` +
      s.names.map((n) => `<dt><code>${esc(shownName(n))}</code></dt><dd>${esc(describe(n))}</dd>`).join("") +
      `</dl></section>`,
  );
  const keyRows = KEY_ROWS.map(
    ([label, meaning, fixed]) => `<dt><kbd>${esc(fixed || L(label))}</kbd></dt><dd>${esc(L(meaning))}</dd>`,
  ).join("");
  parts.push(`<section class="keys-sec"><h3>${esc(L("help.keys"))}</h3><dl>${keyRows}</dl></section>`);
  return infoCard(L("help.heading"), `<div class="help">${parts.join("")}</div>`, "wide");
}
