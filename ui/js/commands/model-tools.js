// The model's tools: the /model-tools card, where each tool is turned on or off group by group (saved at
// once), and the two review cards that stop a request before the model is asked, when the person wants to
// review the tools or the prompt parts the prompt clarifier picked for it.
import { call, callQuietly } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { current, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { tasks, taskLabel } from "../stage/tasks.js";
import { provide } from "./registry.js";

export const SHOW_APP = ["render_ui", "render_openui"];
export const DANGEROUS = ["run_command"];
export const GROUPS = [
  ["show", [["render_ui"], ["render_openui"]]],
  ["asking", [["request_tools"], ["find_tools"]]],
  ["interface", ["split_ui", "read_window", "create_theme", "create_design_system", "get_design_system", "set_citations"].map((n) => [n])],
  ["export", [["export_pdf"], ["export_png"], ["create_presentation"]]],
  ["computer", [["read_file"], ["write_file"], ["list_dir"]]],
  ["folders", ["list_folders", "folder_list", "folder_search", "folder_read", "folder_write", "folder_delete"].map((n) => [n])],
  ["vfiles", ["vfile_save", "vfile_list", "vfile_info", "vfile_read", "vfile_open", "vfile_export", "vfile_delete"].map((n) => [n])],
  ["databases", [["database_exists"], ["convert_datafile_to_db"]]],
  ["web", [["http_request"], ["open_url"], ["run_command"]]],
  ["apps", ["apps_list", "apps_get", "apps_versions", "apps_diff", "apps_open", "apps_save", "apps_create", "apps_restore"].map((n) => [n])],
  ["email", ["email_list_folders", "email_list_messages", "email_search", "email_read_message", "email_mark", "email_send"].map((n) => [n])],
  ["sql", ["schema", "query", "execute"].map((op) => ["sqlite", "postgres", "sqlserver"].map((db) => `${db}_${op}`))],
];

/** The text of a key, or "" when the locale has none. */
function maybe(key) {
  const text = L(key);
  return text === key ? "" : text;
}

/** The groups the card shows: rows with a name the build cannot run are left out, and groups left empty. */
export function shownGroups(unavailable = []) {
  const gone = new Set(unavailable);
  return GROUPS.map(([id, rows]) => [id, rows.filter((names) => !names.some((n) => gone.has(n)))]).filter(([, rows]) => rows.length);
}

/** The new `off` list: names the card does not list keep their state; then every row that is off, in order. */
export function nextOff(oldOff, groups, rowsOff) {
  const listed = new Set(groups.flatMap(([, rows]) => rows.flat()));
  return [...oldOff.filter((n) => !listed.has(n)), ...rowsOff.flat()];
}

/** The group switch's look from its rows: "on", "off" or "mixed" (dangerous tools count for neither). */
export function groupState(rows) {
  const counted = rows.filter((r) => !r.solo);
  const on = counted.filter((r) => r.on).length;
  return on === counted.length ? "on" : on === 0 ? "off" : "mixed";
}

function switchHtml(cls, label, extra = "") {
  return `<input type="checkbox" role="switch" class="${cls}" aria-label="${esc(label)}" ${extra}>`;
}

/** Opens the /model-tools card; resolves when it closes. */
export async function cmdModelTools() {
  let state = await call("get_model_tools");
  const groups = shownGroups(state.unavailable || []);
  return showOverlay("model-tools", (root, close, signal) => {
    root.classList.add("model-tools-card");
    const groupsHtml = groups
      .map(([id, rows]) => {
        const title = L("mtools.g." + id);
        const rowsHtml = rows
          .map((names) => {
            const solo = names.some((n) => DANGEROUS.includes(n));
            const always = names.includes(state.always_on);
            const on = !names.every((n) => (state.off || []).includes(n));
            const warning = solo ? `<p class="danger">${esc(L(`mtools.${names[0]}.warning`))}</p>` : "";
            return (
              `<li class="mtools-row">${switchHtml("switch" + (solo ? " solo" : ""), names.join(", "), `data-tools="${esc(names.join(" "))}"${on || always ? " checked" : ""}${always ? " disabled" : ""}`)}` +
              `<div class="mtools-names">${names.map((n) => `<code>${esc(n)}</code>`).join("<br>")}</div>` +
              `<p class="mtools-desc">${esc(maybe("mtools." + names[0]))}</p>${warning}</li>`
            );
          })
          .join("");
        return (
          `<section class="mtools-group" data-group="${esc(id)}"><h3>${switchHtml("switch group", title, "checked")}` +
          `<span>${esc(title)}</span></h3><ul>${rowsHtml}</ul></section>`
        );
      })
      .join("");
    root.innerHTML =
      `<h2 class="card-head">${esc(L("mtools.heading"))}</h2><p class="card-note">${esc(L("mtools.prompt_note"))}</p>` +
      `<section class="review"><label>${switchHtml("switch", L("mtools.review"), state.review ? "checked" : "")}` +
      `<span>${esc(L("mtools.review"))}</span></label><p>${esc(L("mtools.review.desc"))}</p></section>` +
      groupsHtml +
      `<p class="card-note">${esc(L("mtools.connectors_note"))}</p>` +
      `<div class="card-actions"><button type="button" class="primary">${esc(L("common.close"))}</button></div>`;

    const rowSwitches = (sec) => [...sec.querySelectorAll("input.switch:not(.group)")];
    const look = (sec) => {
      const g = sec.querySelector("input.group");
      const st = groupState(rowSwitches(sec).map((s) => ({ on: s.checked, solo: s.classList.contains("solo") })));
      g.checked = st !== "off";
      g.indeterminate = st === "mixed";
    };
    const sections = [...root.querySelectorAll(".mtools-group")];
    sections.forEach(look);

    async function save() {
      const rowsOff = [...root.querySelectorAll("input.switch[data-tools]")].filter((s) => !s.checked).map((s) => s.dataset.tools.split(" "));
      try {
        state = await call("set_model_tools", { off: nextOff(state.off || [], groups, rowsOff) });
      } catch (e) {
        flash(errText(e), true);
      }
    }

    for (const sec of sections) {
      sec.querySelector("input.group").addEventListener(
        "change",
        (e) => {
          const on = e.target.checked;
          for (const s of rowSwitches(sec)) {
            if (s.disabled) continue;
            if (s.classList.contains("solo")) {
              if (!on) s.checked = false;
            } else {
              s.checked = on;
            }
          }
          look(sec);
          save();
        },
        { signal },
      );
      for (const s of rowSwitches(sec))
        s.addEventListener(
          "change",
          () => {
            look(sec);
            save();
          },
          { signal },
        );
    }
    root.querySelector(".review input").addEventListener(
      "change",
      async (e) => {
        try {
          state = await call("set_model_tools_review", { review: e.target.checked });
        } catch (err) {
          flash(errText(err), true);
        }
      },
      { signal },
    );
    const closeBtn = root.querySelector(".card-actions .primary");
    closeBtn.addEventListener("click", () => close(null), { signal });
    closeBtn.focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
}

// ---- review cards ----

/** Reviews queued or open: request id → task id. */
export const reviews = new Map();

/** Records a review before its card is asked for, so that a request stopped meanwhile never shows it. */
export function expectToolReview(payload) {
  reviews.set(payload.id, payload.task);
}

/** Drops a stopped task's reviews and closes its open review card, sending nothing. */
export function closeToolReview(t) {
  let open = null;
  for (const [id, task] of [...reviews]) {
    if (task !== t.id) continue;
    reviews.delete(id);
    if (current && (current.kind === "tool-review" || current.kind === "part-review") && current.id === id) open = current;
  }
  if (open) open.close("dropped");
}

/** What the clarifier said of a tool or part: "Clarifier: 82% · Needed", "Needed", or "". */
export function saidText(said) {
  if (!said) return "";
  const note = said.note ? maybe("said." + said.note) : "";
  if (said.p === undefined || said.p === null) return note;
  const head = `${L("said.clarifier")}: ${Math.round(Number(said.p) * 100)}%`;
  return note ? `${head} · ${note}` : head;
}

function reviewCard(kind, t, payload, { heading, note, sections, onPicks, resolve }) {
  return showOverlay(
    kind,
    (root, close, signal) => {
      root.classList.add("model-tools-card");
      const label = tasks.get(payload.task) && tasks.size > 1 ? taskLabel(tasks.get(payload.task)) : "";
      root.innerHTML =
        `<span class="pill"${label ? "" : " hidden"}>${esc(label)}</span><h2 class="card-head">${esc(L(heading))}</h2>` +
        `<p class="card-note">${esc(L(note))}</p>` +
        sections
          .map(
            (s) =>
              `<section${s.cls ? ` class="${s.cls}"` : ""}><h3>${esc(L(s.head))}</h3>` +
              (s.rows.length ? `<ul>${s.rows.join("")}</ul>` : `<p class="none">${esc(L("mtools.review.none"))}</p>`) +
              `</section>`,
          )
          .join("") +
        `<div class="card-actions"><button type="button" data-a="stop">${esc(L("mtools.review.stop"))}</button>` +
        `<button type="button" data-a="go" class="primary">${esc(L("mtools.review.go"))} <kbd>${esc(L("help.k.enter"))}</kbd></button></div>`;
      onPicks(root, signal);
      root.querySelector('[data-a="stop"]').addEventListener("click", () => close("stop"), { signal });
      const go = root.querySelector('[data-a="go"]');
      go.addEventListener("click", () => close("go"), { signal });
      go.focus();
      return { onEnter: () => close("go"), onEscape: () => close("go") };
    },
    { id: payload.id, skip: () => !reviews.has(payload.id) },
  ).then(async (answer) => {
    if (!reviews.has(payload.id) || answer === "dropped") return;
    reviews.delete(payload.id);
    if (answer === "stop") {
      callQuietly("cancel", { task: payload.task }).catch(() => {});
      return;
    }
    try {
      await resolve();
    } catch (e) {
      flash(errText(e), true, t);
    }
  });
}

const toolRow = (name, on, said, attrs = "") =>
  `<li>${switchHtml("switch", name, `data-tool="${esc(name)}"${on ? " checked" : ""} ${attrs}`)}<code>${esc(name)}</code>` +
  `<span class="mtools-desc">${esc(maybe("mtools." + name))}</span>` +
  (saidText(said) ? `<span class="said">${esc(saidText(said))}</span>` : "") +
  `</li>`;

/** Shows the tool review of one request; answers when its card closes. */
export function showToolReview(t, payload) {
  const selected = payload.selected || [];
  const unselected = payload.unselected || [];
  const said = payload.said || {};
  const shows = SHOW_APP.filter((n) => selected.includes(n) || unselected.includes(n));
  const shownOn = shows.find((n) => selected.includes(n)) || shows[0];
  const picked = selected.filter((n) => !SHOW_APP.includes(n));
  const others = unselected.filter((n) => !SHOW_APP.includes(n));
  let picks = [...(shownOn ? [shownOn] : []), ...picked];
  const sections = [];
  if (shows.length) sections.push({ cls: "shows", head: "mtools.review.shows", rows: shows.map((n) => toolRow(n, n === shownOn, said[n])) });
  sections.push({ head: "mtools.review.selected", rows: picked.map((n) => toolRow(n, true, said[n])) });
  sections.push({ head: "mtools.review.unselected", rows: others.map((n) => toolRow(n, false, said[n])) });
  return reviewCard("tool-review", t, payload, {
    heading: "mtools.review.heading",
    note: "mtools.review.note",
    sections,
    onPicks(root, signal) {
      const all = () => [...root.querySelectorAll("input[data-tool]")];
      const pair = [...root.querySelectorAll(".shows input[data-tool]")];
      const lockSingle = () => {
        if (pair.length === 1) pair[0].disabled = true;
      };
      lockSingle();
      for (const s of all())
        s.addEventListener(
          "change",
          () => {
            if (pair.includes(s) && pair.length === 2) pair.find((o) => o !== s).checked = !s.checked;
            picks = all().filter((x) => x.checked).map((x) => x.dataset.tool);
          },
          { signal },
        );
    },
    resolve: () => call("resolve_tool_review", { id: payload.id, on: picks }),
  });
}

/** The path names of a prompt's parts ("Games › Scores"). */
export function partPaths(parts) {
  const stack = [];
  return parts.map((p) => {
    while (stack.length && stack[stack.length - 1].level >= p.level) stack.pop();
    const name = [...stack.map((s) => s.title), p.title].join(" › ");
    stack.push(p);
    return name;
  });
}

/** Shows the prompt-part review of one request; answers when its card closes. */
export function showPartReview(t, payload) {
  const parts = payload.parts || [];
  const names = partPaths(parts);
  let picks = parts.filter((p) => p.selected).map((p) => p.index);
  const row = (p, i) =>
    `<li>${switchHtml("switch", names[i], `data-index="${Number(p.index)}"${p.selected ? " checked" : ""}`)}<span>${esc(names[i])}</span>` +
    (saidText(p.said) ? `<span class="said">${esc(saidText(p.said))}</span>` : "") +
    `</li>`;
  const sel = parts.map((p, i) => [p, i]).filter(([p]) => p.selected);
  const uns = parts.map((p, i) => [p, i]).filter(([p]) => !p.selected);
  return reviewCard("part-review", t, payload, {
    heading: "psys.review.heading",
    note: "psys.review.note",
    sections: [
      { head: "mtools.review.selected", rows: sel.map(([p, i]) => row(p, i)) },
      { head: "mtools.review.unselected", rows: uns.map(([p, i]) => row(p, i)) },
    ],
    onPicks(root, signal) {
      const all = () => [...root.querySelectorAll("input[data-index]")];
      for (const s of all())
        s.addEventListener("change", () => (picks = all().filter((x) => x.checked).map((x) => Number(x.dataset.index))), { signal });
    },
    resolve: () => call("resolve_part_review", { id: payload.id, on: picks }),
  });
}

provide("/model-tools", cmdModelTools);
