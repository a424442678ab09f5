// The host page's boot: gets the session token, reads the status, starts the menu, then either opens on the
// first-run tour (signed out of a server that requires signing in) or signs in, unlocks, wires the events and
// restores the tasks. The areas' command modules are not imported here: the command registry loads each the
// first time one of its commands runs, so the page starts without their code; the account cards come when
// first asked for, and the background watchers (updates, inbox, credit) once the boot is done.
import "./js/errors.js";
import "./js/core/apple-symbols.js";
import "./js/core/hover.js";
import { call, invoke, listen, setToken, status } from "./js/core/api.js";
import { app, dock, input } from "./js/core/dom.js";
import { errText, L } from "./js/core/i18n.js";
import { flash, setCaption } from "./js/stage/layout.js";
import { afterNextFrame, autosize, esc } from "./js/core/util.js";
import { front, layoutTasks, renderRail, restoreParked } from "./js/stage/tasks.js";
import "./js/share.js";
import { wireAgentEvents } from "./js/agent.js";
import { wireFrameRelay } from "./js/widgets/bridge.js";
import { wireBrowserEvents } from "./js/stage/browser.js";
import { wirePromptsEvents } from "./js/stage/app-prompts.js";
import "./js/composer/input.js";
import "./js/composer/shortcuts.js";
import "./js/composer/drop.js";
import "./js/composer/menu.js";
import { maybeStartTour, wireTour } from "./js/onboarding.js";
import { pushDesktop } from "./js/theme-sync.js";
import { refreshSuggestData } from "./js/composer/suggest.js";
import { initAvatar } from "./js/core/avatar.js";
import { refreshStatus } from "./js/status.js";
import { unlockIfNeeded, vaultStatus } from "./js/commands/security.js";
import { showStartCard, hasDraft, signInIfNeeded } from "./js/commands/signin.js";
import { commandNamed } from "./js/commands/registry.js";
import { ensureMenu } from "./js/menu.js";
import { syncDsAsk } from "./js/composer/ds-ask.js";
import { watchThemes } from "./js/custom-themes.js";

const SETTLE_MS = 2500;

// Title and dock fade in at the latest after 2.5 s, even while a card still waits for the person.
function settle() {
  if (!app.classList.contains("booting")) return;
  app.classList.remove("booting");
  // The change is taken now rather than by the next frame, which also carries the rest of the boot's step (the
  // model card): in the program the words come legible about 8 ms sooner.
  void getComputedStyle(dock).opacity;
}

function restartMessage() {
  const p = document.createElement("p");
  p.style.margin = "2rem";
  p.textContent = L("msg.restart");
  document.body.replaceChildren(p);
}

// The menu bar (its room is held from the window's first show), the desktop widgets' and tray's words and the
// theme lists' sync are not part of the first screen: the boot starts them once that screen has been drawn, or
// at once when a card is to wait for the person. The boot goes on past the first screen only once the bar is in
// place.
let extras = null;
function startExtras() {
  extras ??= Promise.resolve().then(() => {
    watchThemes();
    pushDesktop();
    return ensureMenu();
  });
  return extras;
}

// Resolves once the page has drawn its next frame; a page that draws none (a hidden window) goes on after 100 ms.
const afterFirstScreen = () => afterNextFrame(100);

// Resolves once each watcher has begun its first check (the update card, should one come, is not waited for).
function startBackground() {
  return Promise.all([
    import("./js/update.js").then((m) => void m.nudgeUpdate()),
    import("./js/inbox-watch.js").then((m) => m.watchInbox()),
    import("./js/commands/billing.js").then((m) => m.watchBilling()),
  ]);
}

const cmdLogin = () => commandNamed("/model-login").run("");
const cmdMyAccount = () => commandNamed("/my-account").run("");

async function boot() {
  try {
    setToken(await invoke("get_session_token"));
  } catch {
    // The token is handed out once per run: a reloaded page cannot have it.
    restartMessage();
    return;
  }
  // The saved language comes into force before any card is drawn; a locked vault refuses the status.
  const first = await refreshStatus().catch(() => null);
  initAvatar(() => cmdMyAccount().catch((e) => flash(errText(e), true)));

  const auth = status && status.auth;
  // A card that waits for the person (unlock, sign-in) comes with the bar in place.
  if (!status || (auth && auth.required && !auth.signed_in)) startExtras();
  if (auth && auth.required && !auth.signed_in && !hasDraft()) {
    // Signed out of a server that requires signing in: open on the tour; signing in waits until needed.
    wireAgentEvents();
    wireTour();
    autosize();
    renderRail();
    layoutTasks();
    maybeStartTour();
    settle();
    input.focus();
    await afterFirstScreen();
    startExtras();
    await startBackground();
    return;
  }

  // Read and nobody to sign in: the vault's state and how the last page ended are asked side by side, not each
  // after the other's answer, which would hold up the first screen by a round trip each.
  const noCardDue = first && !(auth && auth.required && !auth.signed_in);
  const vaultRead = noCardDue ? vaultStatus() : undefined;
  vaultRead?.catch(() => {}); // its failure stops the boot where it is awaited, not as a stray rejection
  const ended = noCardDue ? call("page_ended").catch(() => null) : null;
  const signedIn = await signInIfNeeded(first);
  const keychainNote = await unlockIfNeeded(vaultRead);
  wireAgentEvents();
  wireFrameRelay(listen);
  wireBrowserEvents();
  wirePromptsEvents();
  wireTour();
  // Read again only after a change: a sign-in, or an unlock (a locked vault refused the first read). Each read
  // costs the page several milliseconds before its first words show.
  if (signedIn || !first) await refreshStatus();
  autosize();
  renderRail();
  layoutTasks();
  // A page loaded again after its web process ended brings back the task that was in front too.
  await restoreParked(await (ended ?? call("page_ended").catch(() => null)));

  // The line of a task brought back after a hang stays; the hint to connect a model waits for the next one.
  if (!status.ready && !(front.cap && front.cap.html)) setCaption(front, { html: L(status.provider ? "msg.boot_model" : "msg.boot_login") });
  // Saved passwords cannot be kept without a keychain: the person learns it now, not at the first save.
  if (keychainNote) setCaption(front, { html: [front.cap?.html, esc(errText(keychainNote))].filter(Boolean).join("<br>") });
  maybeStartTour();
  settle();
  // No account to sign up with: connecting a model is the first step, and its card takes the focus.
  const loginFirst = status.offline && !status.ready;
  // The person may type as soon as the first screen shows, before the bar and the rest have come.
  if (!loginFirst) input.focus();
  await afterFirstScreen();
  // The suggestions' data (earlier requests, apps) is first wanted once the person types.
  refreshSuggestData();
  await startExtras();
  if (loginFirst) await cmdLogin().catch((e) => flash(errText(e), true));
  input.focus();
  showStartCard();
  syncDsAsk();
  await startBackground();
}

setTimeout(settle, SETTLE_MS);
/** The whole boot, the background watchers' start included: a page's start is over once it resolves. */
export const booted = boot();
