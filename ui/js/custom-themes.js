// Keeps the page's copies of the person's themes and other people's public themes in step with the library:
// after every status refresh, once per signed-in user; the logo of the public theme in use is fetched apart.
import { call, listen, onStatus, status } from "./core/api.js";
import { L } from "./core/i18n.js";
import { flash } from "./stage/layout.js";

const SYNCED_USER = "moxalt-themes-user";
const pendingLogos = new Set();
let syncedFor = null; // the user the lists were last taken for ("" on a local library)
let running = false;

const themes = () => window.vqThemes || null;

function userKey() {
  if (!status) return null;
  const auth = status.auth || {};
  if (status.storage !== "api") return "";
  if (auth.required && !auth.signed_in) return null;
  const user = auth.user || {};
  return typeof user.email === "string" ? user.email : "";
}

function readSynced() {
  try {
    return localStorage.getItem(SYNCED_USER);
  } catch {
    return null;
  }
}

function writeSynced(user) {
  try {
    localStorage.setItem(SYNCED_USER, user);
  } catch {
    // Without storage the copies are offered again next time, and only to this same user.
  }
}

/** Fetches the logo of the public theme in use when its list entry came without one. */
export async function fetchPublicLogo() {
  const t = themes();
  const id = t && t.publicLogoWanted();
  if (!id || pendingLogos.has(id) || !status || status.storage !== "api") return;
  pendingLogos.add(id);
  try {
    const theme = await call("public_theme", { id });
    if (theme && typeof theme.logo === "string") t.setPublicLogo(id, theme.logo);
  } catch {
    // Left without its logo until the next try.
  } finally {
    pendingLogos.delete(id);
  }
}

/** Takes the library's lists for the signed-in user (once per user). */
export async function syncThemes() {
  const t = themes();
  const user = userKey();
  if (!t || user === null || user === syncedFor || running) return;
  running = true;
  try {
    // The page's own copies go to a library only from the same user, or into a local library.
    const mine = user === "" || readSynced() === user;
    const answer = await call("get_custom_themes", { local: mine ? t.customs : [] });
    t.replaceCustoms(answer);
    writeSynced(user);
    syncedFor = user;
  } catch {
    running = false;
    return; // the page keeps its copy; the next refresh tries again
  }
  try {
    t.replacePublic(await call("public_themes", {}));
  } catch {
    // The last list stays.
  }
  running = false;
  fetchPublicLogo();
}

/** Shares or stops sharing one of the person's themes; the library's answer becomes the page's copy. */
export async function setThemePublic(id, shared) {
  const list = await call("set_custom_theme_public", { id, public: !!shared });
  themes().replaceCustoms(list);
}

/** Deletes one of the person's themes from the page's copy, then from the library. */
export async function deleteTheme(id) {
  themes().removeCustom(id);
  const list = await call("delete_custom_theme", { id });
  themes().replaceCustoms(list);
}

let watching = false;
/**
 * Keeps the lists in step from now on: one sync at once, then one after every status refresh. The boot starts it
 * after its first screen: the page's own copies already give the theme in force, and the lists' two calls would
 * only hold up the first words.
 */
export function watchThemes() {
  if (watching) return;
  watching = true;
  onStatus(() => syncThemes());
  syncThemes();
}
if (themes()) themes().onChange(() => fetchPublicLogo());

// ---- the model's theme ----

// Here rather than with the theme cards, so that they are heard from the start without loading the cards.
listen("agent://theme", ({ payload }) => {
  const reg = themes();
  if (!reg || !payload) return;
  const theme = Object.assign({}, payload);
  delete theme.task;
  if (reg.addCustom(theme)) flash(L("theme.applied", { name: theme.name }));
});
listen("agent://design-system", ({ payload }) => {
  if (payload && payload.name) flash(L("ds.model_saved", { name: payload.name }));
});
