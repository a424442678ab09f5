// The settings card and the small commands that change one setting each: the interface language, the look,
// one task or several, automatic repair, the prompt coach, the reasoning effort, where the library lives, the
// debug window and the library of system prompts (a prompt's editor is prompt-parts.js). Nothing runs while
// this module loads but the registration of its commands.
import { call, canPickEffort, canUseModel, canUseTools, setStatus, status } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, formCard, heading, make, picker, selectBox, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { setMultitask } from "../stage/tasks.js";
import { applyLanguage } from "../status.js";
import { editPromptParts } from "./prompt-parts.js";
import { isAvailable, provide } from "./registry.js";
import { armButton } from "./share-kit.js";
import { forgetAllAppValues } from "../widgets/app-storage.js";

/** The reasoning efforts, lowest first, as the back end accepts them. */
export const EFFORTS = ["low", "medium", "high", "xhigh", "max"];

/** The library server the program goes back to: the one it was on, else none (this build has no default). */
export function serverAddress() {
  return (status && status.api_url) || "";
}

// --- Small commands ----------------------------------------------------------------------------------------

/** The usage error of a command: thrown, so the caller shows it as an error. */
const usage = (key) => new Error(L(key));

/** "on" or "off" as a switch, nothing for no argument (a toggle), or the usage error. */
function onOff(arg, current, usageKey) {
  const word = String(arg || "").trim().toLowerCase();
  if (!word) return !current;
  if (word === "on") return true;
  if (word === "off") return false;
  throw usage(usageKey);
}

/** /debug: the debug window with the live model traffic. */
export async function cmdDebug() {
  await call("open_debug");
}

/** /effort [level]: sets the reasoning effort; without a level a picker of the five comes first. */
export async function cmdEffort(arg = "") {
  let effort = String(arg || "").trim().toLowerCase();
  if (effort && !EFFORTS.includes(effort)) throw usage("effort.usage");
  if (!effort) {
    effort = await picker({
      heading: L("effort.heading"),
      sub: L("effort.sub"),
      items: EFFORTS.map((value) => ({ value, label: L("effort." + value) })),
      currentValue: status && status.effort,
    });
    if (!effort) return;
  }
  setStatus(await call("set_effort", { effort }));
  flash(L("effort.set", { level: L("effort." + effort) }));
}

async function setSwitch(command, enabled, onKey, offKey) {
  setStatus(await call(command, { enabled }));
  flash(L(enabled ? onKey : offKey));
}

/** /auto-fix [on|off]: the automatic repair of apps that report errors; no argument toggles it. */
export function cmdAutoFix(arg = "") {
  const enabled = onOff(arg, !!(status && status.auto_fix), "autofix.usage");
  return setSwitch("set_auto_fix", enabled, "autofix.on", "autofix.off");
}

/** /coach [on|off]: the prompt coach; no argument toggles it. */
export function cmdCoach(arg = "") {
  const enabled = onOff(arg, !!(status && status.coach), "coach.usage");
  return setSwitch("set_coach", enabled, "coach.on", "coach.off");
}

/** /mode [single|multi|on|off]: one task or several at once; no argument shows a picker. */
export async function cmdMode(arg = "") {
  const word = String(arg || "").trim().toLowerCase();
  let multi;
  if (!word) {
    const picked = await picker({
      heading: L("mode.heading"),
      items: [
        { value: "single", label: L("mode.single"), detail: L("mode.single_detail") },
        { value: "multi", label: L("mode.multi"), detail: L("mode.multi_detail") },
      ],
      currentValue: status && status.multitask ? "multi" : "single",
    });
    if (!picked) return;
    multi = picked === "multi";
  } else if (word.startsWith("multi") || word.startsWith("on")) {
    multi = true;
  } else if (word.startsWith("single") || word.startsWith("off")) {
    multi = false;
  } else {
    throw usage("mode.usage");
  }
  if (await setMultitask(multi)) flash(L(multi ? "mode.now_multi" : "mode.now_single"));
}

/** Moves the library (the back end saves the choice and restarts the program); false when declined. */
async function moveLibrary(mode, url, question) {
  if (!(await window.confirm(question))) return false;
  await call("set_app_mode", { mode, url });
  return true;
}

/** /go-offline: the library moves to this computer and the program restarts. */
export function cmdGoOffline() {
  return moveLibrary("local", "", L("gooffline.confirm"));
}

/** /go-online: the library goes back to its server (asked for when none is known) and the program restarts. */
export async function cmdGoOnline() {
  let url = serverAddress();
  if (!url) {
    const answer = await formCard({
      heading: L("goonline.heading"),
      sub: L("goonline.sub"),
      fields: [{ name: "url", label: L("goonline.address"), placeholder: "https://" }],
      submitLabel: L("goonline.move"),
    });
    if (!answer || !answer.url) return false;
    url = answer.url;
  }
  return moveLibrary("web", url, L("goonline.confirm", { url }));
}

// --- The settings card --------------------------------------------------------------------------------------

/** A labelled row of the settings card holding one control. */
function row(label, control, note = "") {
  const r = make("label", "settings-row");
  const text = make("span", "settings-label", label);
  r.append(text, control);
  if (note) r.append(make("span", "settings-note", note));
  return r;
}

function select(name, options, value) {
  const s = selectBox("", options, value);
  s.name = name;
  return s;
}

function numberBox(name, value, min, max) {
  const n = document.createElement("input");
  n.name = name;
  n.type = "number";
  n.min = String(min);
  n.max = String(max);
  n.step = "1";
  n.value = String(value);
  // Typed but not yet committed: a redraw meanwhile would put the old number back under the person's fingers.
  n.addEventListener("input", () => (n.dataset.editing = "1"));
  n.addEventListener("change", () => delete n.dataset.editing);
  return n;
}

function checkbox(name, checked) {
  const c = document.createElement("input");
  c.name = name;
  c.type = "checkbox";
  c.checked = !!checked;
  return c;
}

/** "Automatic" and then the languages by their own names. */
export function languageOptions() {
  const list = window.i18n.languages().slice();
  list.sort((a, b) => a.name.localeCompare(b.name));
  return [["", L("settings.language.auto")], ...list.map((l) => [l.code, l.name])];
}

/** The card's body for the settings `view` (the answer of get_settings); `act` runs a change. */
function drawSettings(root, view, act, close) {
  root.replaceChildren();
  root.append(heading(L("settings.heading")));
  const rows = make("div", "settings-rows");

  const language = select("language", languageOptions(), (status && status.language) || "");
  language.addEventListener("change", () =>
    act(async () => {
      setStatus(await call("set_language", { language: language.value || null }));
      applyLanguage();
      await window.i18n.ready();
    }),
  );
  rows.append(row(L("settings.language"), language));

  const themes = window.vqThemes;
  if (themes) {
    const mode = select("appearance", themes.modes.map((m) => [m, L("settings.appearance." + m)]), themes.mode);
    mode.addEventListener("change", () => themes.setMode(mode.value));
    const motion = select("motion", themes.motions.map((m) => [m, L("settings.motion." + m)]), themes.motion);
    motion.addEventListener("change", () => themes.setMotion(motion.value));
    rows.append(row(L("settings.appearance"), mode), row(L("settings.motion"), motion));
  }

  if (canUseTools()) {
    const tasks = select("tasks", [["single", L("mode.single")], ["multi", L("mode.multi")]], status && status.multitask ? "multi" : "single");
    tasks.addEventListener("change", () => act(() => setMultitask(tasks.value === "multi")));
    rows.append(row(L("settings.tasks"), tasks));
  }
  if (canUseModel()) {
    const switches = [
      ["set_auto_fix", "auto_fix", "settings.auto_fix", "settings.auto_fix_note"],
      ["set_coach", "coach", "settings.coach", "settings.coach_note"],
      ["set_coach_ask", "coach_ask", "settings.coach_ask", "settings.coach_ask_note"],
      ["set_coach_clarifier", "coach_clarifier", "settings.coach_clarifier", "settings.coach_clarifier_note"],
      ["set_stub_app_images", "stub_app_images", "settings.stub_app_images", "settings.stub_app_images_note"],
    ];
    for (const [command, field, label, note] of switches) {
      const box = checkbox(field, status && status[field]);
      box.addEventListener("change", () =>
        act(async () => setStatus(await call(command, { enabled: box.checked }))),
      );
      rows.append(row(L(label), box, L(note)));
    }
  }
  // Numbers the back end keeps within their ranges; the card shows what it kept.
  const numbers = [
    ["set_window_columns", "columns", "window_columns", view.window_columns, 1, 20, "settings.window_columns", canUseModel()],
    ["set_web_image_kb", "kb", "web_image_kb", status && status.web_image_kb, 10, 150, "settings.web_image_kb", canUseModel()],
    ["set_inbox_check_minutes", "minutes", "inbox_check_minutes", status && status.inbox_check_minutes, 3, 1440, "settings.inbox_minutes", view.storage === "api"],
  ];
  for (const [command, arg, name, value, min, max, label, shown] of numbers) {
    if (!shown || typeof value !== "number") continue;
    const box = numberBox(name, value, min, max);
    box.addEventListener("change", () =>
      act(async () => {
        const answer = await call(command, { [arg]: Math.max(0, Math.round(Number(box.value) || 0)) });
        if (answer && "language" in answer) setStatus(answer);
      }),
    );
    rows.append(row(L(label), box));
  }
  if (typeof view.run_at_startup === "boolean") {
    const box = checkbox("run_at_startup", view.run_at_startup);
    box.addEventListener("change", () => act(() => call("set_run_at_startup", { enabled: box.checked })));
    rows.append(row(L("settings.run_at_startup"), box));
  }
  if (view.storage === "api" && status && typeof status.error_reports === "boolean") {
    const box = checkbox("error_reports", status.error_reports);
    box.addEventListener("change", () => act(async () => setStatus(await call("set_error_reports", { enabled: box.checked }))));
    rows.append(row(L("settings.error_reports"), box, L("settings.error_reports_note")));
  }
  if (canPickEffort()) {
    const effort = select("effort", EFFORTS.map((e) => [e, L("effort." + e)]), (status && status.effort) || "");
    effort.addEventListener("change", () =>
      act(async () => setStatus(await call("set_effort", { effort: effort.value }))),
    );
    rows.append(row(L("settings.effort"), effort));
  }
  root.append(rows);

  // Where the library lives, and the move to the other place when the person may make it.
  const library = make("section", "settings-library");
  library.append(make("h3", "", L("settings.library")));
  const onServer = view.storage === "api";
  // A library on a server is found at the server's address; one on this computer at its file.
  const place = view.library_path || "";
  const where = onServer ? L("settings.library.server", { url: place || serverAddress() }) : L("settings.library.local");
  library.append(make("p", "settings-where", where));
  if (!onServer && place) library.append(make("p", "settings-path", place));
  library.append(make("p", "settings-count", L("count.apps", { n: Number(view.saved_apps) || 0 })));
  // The clean-ups, each on a second click, for those who have the Tools menu.
  const cleanups = make("div", "settings-cleanups");
  if (Number(view.saved_apps) > 0 && canUseTools()) {
    cleanups.append(
      armButton(
        button(L("settings.clear_library")),
        () =>
          act(async () => {
            await call("clear_library");
            forgetAllAppValues();
          }),
        (e) => flash(errText(e), true),
      ),
    );
  }
  if (view.files && (view.files.files > 0 || view.files.folders > 0) && canUseTools()) {
    library.append(make("p", "settings-files", L("settings.files", { n: view.files.files, m: view.files.folders })));
    cleanups.append(
      armButton(button(L("settings.clear_files")), () => act(() => call("clear_files")), (e) => flash(errText(e), true)),
    );
  }
  if (cleanups.children.length) library.append(cleanups);
  const move = onServer ? "/go-offline" : "/go-online";
  if (isAvailable(move)) {
    const b = button(L(onServer ? "settings.library.to_local" : "settings.library.to_server"));
    b.addEventListener("click", () => close(move));
    library.append(b);
  }
  root.append(library);

  const actions = make("div", "card-actions");
  const done = button(L("common.done"), "primary");
  done.addEventListener("click", () => close(null));
  actions.append(done);
  root.append(actions);
  return done;
}

/** /settings: the settings card. A change that fails is shown as a flash and the card shows what holds. */
// The settings view with what else the card shows: start at log-in and the stored files (each left out when
// it cannot be read).
async function readView() {
  const [view, runAtStartup, files] = await Promise.all([
    call("get_settings"),
    call("get_run_at_startup").catch(() => null),
    call("count_files").catch(() => null),
  ]);
  return { ...view, run_at_startup: runAtStartup, files };
}

export async function cmdSettings() {
  let view = await readView();
  const next = await showOverlay("settings", (root, close, signal) => {
    root.classList.add("settings");
    const redraw = () => drawSettings(root, view, act, close);
    // Changes run one after another: a change made while the last one is still on its way waits for it instead
    // of being dropped.
    let queue = Promise.resolve();
    function act(work) {
      queue = queue.then(() => apply(work));
      return queue;
    }
    async function apply(work) {
      try {
        await work();
        view = await readView();
      } catch (e) {
        flash(errText(e), true);
      }
      // Closed meanwhile: the card element may already hold another card.
      if (signal.aborted) return;
      // A number being typed keeps its box: its own change redraws the card once it is committed.
      const typing = root.querySelector("[data-editing]");
      if (typing && typing === document.activeElement) return;
      // The card is drawn anew after a change; the control that has the focus now keeps it (the person may have
      // moved on from the one that made the change while it was on its way).
      const focused = document.activeElement && root.contains(document.activeElement) ? document.activeElement.name : "";
      redraw();
      if (focused) root.querySelector(`[name="${focused}"]`)?.focus();
    }
    redraw().focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
  if (next === "/go-offline") return cmdGoOffline();
  if (next === "/go-online") return cmdGoOnline();
}

// --- The library of system prompts --------------------------------------------------------------------------

function promptCard(list) {
  return showOverlay("prompt-lib", (root, close, signal) => {
    root.classList.add("prompt-lib");
    root.append(heading(L("prompts.heading")), make("p", "card-sub", L("prompts.sub")));
    const ul = make("ul", "prompt-list");
    for (const p of list.prompts || []) {
      const li = make("li", "prompt-row");
      li.classList.toggle("current", !!p.default);
      const text = make("div", "prompt-text");
      text.append(make("strong", "prompt-name", p.name));
      const about = [
        L(p.builtin ? (p.edited ? "prompts.builtin_edited" : "prompts.builtin") : "prompts.saved"),
        L("prompts.chars", { n: Number(p.chars) || 0 }),
      ];
      text.append(make("div", "prompt-about", about.join(" · ")));
      const tools = make("div", "prompt-actions");
      const add = (key, action, cls = "") => {
        const b = button(L(key), cls);
        b.setAttribute("aria-label", L(key + "_label", { name: p.name }));
        b.addEventListener("click", () => close({ action, prompt: p }), { signal });
        tools.append(b);
      };
      if (p.default) tools.append(make("span", "prompt-default", L("prompts.default")));
      else add("prompts.use", "use", "primary");
      add("prompts.edit", "edit");
      add("prompts.copy", "copy");
      if (!p.builtin) {
        add("prompts.rename", "rename");
        add("prompts.delete", "delete", "danger");
      }
      li.append(text, tools);
      ul.append(li);
    }
    if (!ul.children.length) ul.append(make("li", "prompt-empty", L("prompts.none")));
    // How requests use the prompt: these change in place, the list stays as it is.
    const modes = make("div", "prompt-modes");
    for (const [command, arg, field, key] of [
      ["set_prompt_mode", "auto", "auto", "prompts.auto"],
      ["set_prompt_parts_review", "review", "review_parts", "prompts.review"],
    ]) {
      const box = checkbox(field, list[field]);
      box.addEventListener(
        "change",
        async () => {
          try {
            const next = await call(command, { [arg]: box.checked });
            box.checked = !!next[field];
          } catch (e) {
            box.checked = !box.checked;
            flash(errText(e), true);
          }
        },
        { signal },
      );
      const label = make("label", "prompt-mode");
      label.append(box, make("span", "", L(key)));
      modes.append(label);
    }
    const actions = make("div", "card-actions");
    const create = button(L("prompts.new"));
    const done = button(L("common.done"), "primary");
    create.addEventListener("click", () => close({ action: "new" }), { signal });
    done.addEventListener("click", () => close(null), { signal });
    actions.append(create, done);
    root.append(ul, modes, actions);
    done.focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
}

async function askName(headingKey, value = "") {
  const answer = await formCard({
    heading: L(headingKey),
    fields: [{ name: "name", label: L("common.name"), value }],
  });
  return answer && answer.name ? answer.name : null;
}

/** One step of the card: the list after it, or the same list when nothing changed. */
async function promptStep(list, pick) {
  const p = pick.prompt;
  if (pick.action === "use") {
    const next = await call("set_default_system_prompt", { id: p.id });
    flash(L("system.default_set", { name: p.name }));
    return next;
  }
  if (pick.action === "new") {
    const name = await askName("prompts.new_heading");
    return name ? call("create_system_prompt", { name }) : list;
  }
  if (pick.action === "edit") {
    // The list shows each prompt's size and whether a built-in one was changed: read it again after a save.
    return (await editPromptParts(p.id)) ? call("list_system_prompts") : list;
  }
  if (pick.action === "copy") {
    const name = await askName("prompts.copy_heading", L("prompts.copy_name", { name: p.name }));
    return name ? call("copy_system_prompt", { id: p.id, name }) : list;
  }
  if (pick.action === "rename") {
    const name = await askName("prompts.rename_heading", p.name);
    return name ? call("rename_system_prompt", { id: p.id, name }) : list;
  }
  if (pick.action === "delete") {
    if (!(await window.confirm(L("prompts.confirm_delete", { name: p.name })))) return list;
    const next = await call("delete_system_prompt", { id: p.id });
    flash(L("system.deleted", { name: p.name }));
    return next;
  }
  return list;
}

/** /prompt-select-system: the library of system prompts (pick the default, add, edit, copy, rename, delete). */
export async function cmdPromptSelect() {
  let list = await call("list_system_prompts");
  for (;;) {
    const pick = await promptCard(list);
    if (!pick) return;
    try {
      list = await promptStep(list, pick);
    } catch (e) {
      flash(errText(e), true);
    }
  }
}

provide("/settings", cmdSettings);
provide("/debug", cmdDebug);
provide("/effort", cmdEffort);
provide("/auto-fix", cmdAutoFix);
provide("/coach", cmdCoach);
provide("/mode", cmdMode);
provide("/go-offline", cmdGoOffline);
provide("/go-online", cmdGoOnline);
provide("/prompt-select-system", cmdPromptSelect);
