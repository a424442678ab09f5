// The names under which commands are shown and typed: the person's own synonyms (kept in this web view's local
// storage), the names of the interface language ("cmdname./…" keys), and the folding that lets "/definicoes"
// find "/definições" and "/schliessen" find "/schließen".
const KEY = "vq.cmdAliases";

/** The synonyms, own name → synonym (both with their slash); unreadable storage counts as none. */
export function loadAliases() {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) || "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

let unsaved = null;

/** Stores the synonyms; when storage refuses, they last until the page reloads. */
export function saveAliases(map) {
  unsaved = null;
  try {
    localStorage.setItem(KEY, JSON.stringify(map));
  } catch {
    unsaved = { ...map };
  }
}

function aliases() {
  return unsaved || loadAliases();
}

const nameOf = (command) => (typeof command === "string" ? command : command.name);

/** The command's name in the interface language, or "" when the language has none. */
export function localName(command) {
  const key = "cmdname." + nameOf(command);
  const text = window.i18n.t(key);
  return text && text !== key ? text : "";
}

/** The synonym, else the interface language's name, else the command's own name. */
export function displayName(command) {
  const name = nameOf(command);
  const alias = aliases()[name];
  if (typeof alias === "string" && alias) return alias;
  return localName(name) || name;
}

/** `displayName`, with "\" in place of "/" in Portuguese interfaces. */
export function shownName(command) {
  const name = displayName(command);
  return window.i18n.lang().startsWith("pt") ? name.replace(/^\//, "\\") : name;
}

const SPELLED = { ä: "ae", ö: "oe", ü: "ue", ß: "ss" };

/** Lower case, German umlauts and ß spelled out, accents dropped. */
export function plain(text) {
  return String(text)
    .toLowerCase()
    .replace(/[äöüß]/g, (c) => SPELLED[c])
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "");
}

/** The first command whose own name is `typed`, or whose local name or synonym folds to it; else null. */
export function findCommand(commands, typed) {
  const wanted = plain(typed);
  const map = aliases();
  for (const c of commands) {
    if (c.name === typed) return c;
    const local = localName(c);
    if (local && plain(local) === wanted) return c;
    const alias = map[c.name];
    if (typeof alias === "string" && alias && plain(alias) === wanted) return c;
  }
  return null;
}
