// The message box: its keys, the flat list of slash commands that narrows while a command name is typed, the
// send button (which stops a running request while the box is empty) and the box's reactions to typing.
import { callQuietly } from "../core/api.js";
import { form, input, slash } from "../core/dom.js";
import { autosize, esc, lazily, setBoxHooks } from "../core/util.js";
import { submit } from "../agent.js";
import { browserVisible, frontBrowsing } from "../overlays.js";
import { front } from "../stage/tasks.js";
import { COMMANDS, describe, isAvailable } from "../commands/registry.js";
import { displayName, plain, shownName } from "../commands/aliases.js";
import { closeCoach, coachOpen } from "./coach.js";
import { closeCmdMenu, cmdMenuFromSlash, openCmdMenu } from "./menu.js";
import {
  acceptSuggestion,
  browseHistory,
  caretOnFirstLine,
  caretOnLastLine,
  closeSuggestions,
  fillSuggestion,
  moveSuggestion,
  setSuggestHooks,
  sg,
  updateSuggestions,
} from "./suggest.js";

// The app-files area is loaded when an app is first opened from here.
const openCached = lazily(() => import("../commands/app-files.js"), "openCached");

export const SLASH_VISIBLE = 6;

let slashCommands = [];
let slashSel = 0;
let slashShown = false;

/** The commands the slash list shows for a query ("/" already in front); a command named exactly so comes
 * first, so that Enter after "/model" runs /model and not a longer name that starts with it. */
export function slashMatches(query) {
  const q = plain(query);
  const names = (c) => [plain(displayName(c)), plain(c.name)];
  const found = COMMANDS.filter((c) => isAvailable(c) && names(c).some((n) => n.startsWith(q)));
  const exact = (c) => names(c).includes(q);
  return [...found.filter(exact), ...found.filter((c) => !exact(c))];
}

function drawSlash() {
  slash.replaceChildren();
  slashCommands.forEach((c, i) => {
    const li = document.createElement("li");
    li.setAttribute("role", "option");
    li.className = i === slashSel ? "sel" : "";
    li.setAttribute("aria-selected", String(i === slashSel));
    li.innerHTML = `<code class="cmd-name">${esc(shownName(c))}</code><span class="cmd-desc">${esc(describe(c.name))}</span>`;
    li.addEventListener("mousedown", (e) => {
      e.preventDefault();
      takeSlash(c, true);
    });
    slash.append(li);
  });
}

/** Brings the slash list in line with the box. */
export function updateSlash() {
  const query = input.value.replace(/^\\/, "/");
  if (query.startsWith("/")) closeSuggestions();
  if (query === "/") {
    hideSlash();
    openCmdMenu(true);
    return;
  }
  if (cmdMenuFromSlash()) closeCmdMenu();
  slashCommands = query.startsWith("/") && !/\s/.test(query) ? slashMatches(query) : [];
  if (!slashCommands.length) return hideSlash();
  slashSel = Math.min(slashSel, slashCommands.length - 1);
  const scroll = slash.scrollTop;
  drawSlash();
  slash.hidden = false;
  const row = slash.firstElementChild;
  const rowH = row ? row.getBoundingClientRect().height : 0;
  const style = getComputedStyle(slash);
  const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  slash.style.height = `${Math.min(SLASH_VISIBLE, slashCommands.length) * rowH + borders + 12}px`;
  slash.scrollTop = scroll;
  slash.children[slashSel]?.scrollIntoView({ block: "nearest" });
  followBrowser(true);
}

function hideSlash() {
  slashCommands = [];
  slash.hidden = true;
  slash.replaceChildren();
  followBrowser(false);
}

function followBrowser(shown) {
  if (shown === slashShown) return;
  slashShown = shown;
  if (frontBrowsing()) browserVisible(!shown);
}

function setBox(text) {
  input.value = text;
  autosize();
}

function takeSlash(c, run) {
  if (c.takesApp) {
    setBox(shownName(c) + " ");
    hideSlash();
    updateSuggestions();
    return;
  }
  setBox(shownName(c));
  hideSlash();
  if (run) submit();
}

/** Stops the front task's running turn. */
export function stopTurn() {
  if (front.busy) callQuietly("cancel", { task: front.id }).catch(() => {});
}

setBoxHooks({ closeCoach, updateSlash });
// The gallery's module is loaded on first use: it imports much of the page, and this module loads early.
const openPublicApp = async (app) => (await import("../commands/discover.js")).openPublicApp(app);
setSuggestHooks({ submit: () => submit(), openCached, openPublicApp });

form.addEventListener("submit", (e) => {
  e.preventDefault();
  if (front.busy && !input.value.trim()) stopTurn();
  else submit();
});

input.addEventListener("input", () => {
  slashSel = 0;
  sg.hist = -1;
  sg.recalled = false;
  closeCoach();
  autosize();
  updateSlash();
  updateSuggestions();
});

// The box's height follows its text at its width: a page laid out before its window was first shown (a
// hidden start) measured the text at no width at all, and a window made narrower or wider wraps it anew.
let boxWidth = -1;
new ResizeObserver(() => {
  if (input.clientWidth === boxWidth) return;
  boxWidth = input.clientWidth;
  autosize();
}).observe(input);

input.addEventListener("blur", () => setTimeout(() => document.activeElement !== input && closeSuggestions(), 120));

input.addEventListener("keydown", (e) => {
  const enter = e.key === "Enter" && !e.shiftKey;
  if (cmdMenuFromSlash() && (enter || (e.key === "Tab" && !e.shiftKey))) {
    e.preventDefault();
    return;
  }
  if (!slash.hidden && slashCommands.length) {
    const n = slashCommands.length;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      slashSel = (slashSel + (e.key === "ArrowDown" ? 1 : -1) + n) % n;
      drawSlash();
      slash.children[slashSel]?.scrollIntoView({ block: "nearest" });
      return e.preventDefault();
    }
    if ((e.key === "Tab" && !e.shiftKey) || enter) {
      e.preventDefault();
      takeSlash(slashCommands[slashSel], enter);
      return;
    }
    if (e.key === "Escape") {
      setBox("");
      hideSlash();
      return;
    }
  }
  if (sg.items.length) {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      moveSuggestion(e.key === "ArrowDown" ? 1 : -1);
      return e.preventDefault();
    }
    if (e.key === "Tab" && !e.shiftKey) {
      e.preventDefault();
      fillSuggestion(sg.items[Math.max(0, sg.sel)]);
      return;
    }
    if (enter && !e.isComposing && sg.sel >= 0) {
      e.preventDefault();
      acceptSuggestion(sg.items[sg.sel]);
      return;
    }
    if (e.key === "Escape") {
      closeSuggestions();
      e.stopPropagation();
      return;
    }
  }
  if (e.key === "Escape" && coachOpen()) {
    closeCoach();
    e.stopPropagation();
    return;
  }
  const plainKey = !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
  if (plainKey && e.key === "ArrowUp" && (input.value === "" || sg.hist >= 0) && caretOnFirstLine()) {
    if (browseHistory(1)) e.preventDefault();
    return;
  }
  if (plainKey && e.key === "ArrowDown" && sg.hist >= 0 && caretOnLastLine()) {
    if (browseHistory(-1)) e.preventDefault();
    return;
  }
  if (enter && !e.isComposing) {
    e.preventDefault();
    submit();
  }
});
