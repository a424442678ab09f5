// The /connectors card: every connector with its state; turning one on or off, reviewing and approving a
// plugin (script plugins and MCP servers), a connector's settings form with save, test and remove, a rescan
// of the connectors folders and the folder for the person's own plugins. It talks to the back end only
// through the connector commands; every value from there is escaped before it goes into a card.
import { call } from "../core/api.js";
import { passwordField, wireEyes } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { sqlServerForm } from "./connector-sqlserver.js";
import { provide } from "./registry.js";

const ICON = 'viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" ' +
  'stroke-linejoin="round" aria-hidden="true"';
const RELOAD_ICON = `<svg ${ICON}><path d="M21 12a9 9 0 1 1-3-6.7L21 8"/><path d="M21 3v5h-5"/></svg>`;
const FOLDER_ICON = `<svg ${ICON}><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>`;
const DB_ICON = `<svg ${ICON}><ellipse cx="12" cy="5" rx="8" ry="3"/><path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5"/>` +
  `<path d="M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"/></svg>`;

// Standard ports by protocol and security mode; a port field follows its mode only while it holds one.
const STANDARD_PORTS = {
  smtp: { ssl: "465", starttls: "587" },
  imap: { ssl: "993", starttls: "143" },
};

const isServer = (c) => !!(c.plugin && c.plugin.command);
const awaitingApproval = (c) => !!c.plugin && !c.plugin.approved;

function stateOf(c) {
  if (awaitingApproval(c) && c.plugin.changed) return ["conn.state.changed", "warn"];
  if (awaitingApproval(c)) return ["conn.state.needs_approval", "warn"];
  if (!c.configured) return ["conn.state.not_set_up", ""];
  if (!c.enabled) return ["conn.state.off", ""];
  if (c.ready) return ["conn.state.ready", "ok"];
  return ["conn.state.incomplete", "warn"];
}

// A choice's words on screen: the page's own for the values it knows, else the value as the connector wrote it.
function optionText(key, value) {
  const name = `conn.opt.${key}.${value}`;
  const text = L(name);
  return text === name ? value : text;
}

/** One field's markup: the control's id is `${prefix}-${key}`. */
export function fieldHtml(field, prefix = "cf") {
  const id = `${prefix}-${field.key}`;
  const value = field.value !== undefined && field.value !== "" ? field.value : field.default || "";
  const label = esc(field.label) + (field.required ? " *" : "");
  const help = field.help ? `<small class="field-hint">${esc(field.help)}</small>` : "";
  if (field.kind === "bool") {
    return `<label class="field toggle"><input id="${esc(id)}" type="checkbox"${value === "true" ? " checked" : ""}>` +
      `<span class="toggle-text"><b>${label}</b>${help}</span></label>`;
  }
  let control;
  if (field.kind === "select") {
    control = `<select id="${esc(id)}">` +
      (field.options || []).map((o) => `<option value="${esc(o)}"${o === value ? " selected" : ""}>${esc(optionText(field.key, o))}</option>`).join("") +
      `</select>`;
  } else if (field.kind === "password") {
    const placeholder = field.unreadable ? L("conn.pw.unreadable") : field.has_value ? L("conn.pw.saved") : field.placeholder || "";
    control = passwordField(`<input id="${esc(id)}" type="password" autocomplete="new-password" spellcheck="false" ` +
      `placeholder="${esc(placeholder)}">`);
  } else {
    const type = field.kind === "number" ? "number" : "text";
    control = `<input id="${esc(id)}" type="${type}" value="${esc(value)}" placeholder="${esc(field.placeholder || "")}" ` +
      `spellcheck="false" autocomplete="off">`;
  }
  return `<label class="field"><span>${label}</span>${control}${help}</label>`;
}

// ---- the list card ----

function rowHtml(c) {
  const [key, style] = stateOf(c);
  let origin = "";
  if (c.plugin) {
    origin = " · " + esc(L(c.plugin.source === "machine" ? "conn.origin.machine" : "conn.origin.user")) +
      (c.plugin.publisher ? ", " + esc(c.plugin.publisher) : "");
  }
  const buttons = [];
  if (c.configured && !awaitingApproval(c)) {
    buttons.push(`<button type="button" class="toggle-on" data-id="${esc(c.id)}">${esc(L(c.enabled ? "conn.turn_off" : "conn.turn_on"))}</button>`);
  }
  const open = awaitingApproval(c) ? "conn.review" : c.configured ? "common.edit" : "conn.set_up";
  buttons.push(`<button type="button" class="open" data-id="${esc(c.id)}">${esc(L(open))}</button>`);
  return `<li class="conn-row"><div><b>${esc(c.name)}</b> <span class="conn-state ${style}">${esc(L(key))}</span>` +
    `<span class="conn-origin">${origin}</span><div class="conn-desc">${esc(c.description)}</div></div>` +
    `<div class="conn-buttons">${buttons.join("")}</div></li>`;
}

function listCard(state) {
  return showOverlay("settings", (root, close) => {
    root.classList.add("connectors-card");
    const draw = (focus) => {
      const column = (items, head, none) =>
        `<section class="conn-col"><h3>${esc(L(head))}</h3>` +
        (items.length ? `<ul>${items.map(rowHtml).join("")}</ul>` : `<p class="card-note">${esc(L(none))}</p>`) +
        `</section>`;
      const problems = state.problems.length
        ? `<div class="conn-problems"><p>${esc(L("conn.problems"))}</p><ul>` +
          state.problems.map((p) => `<li><code>${esc(p.path)}</code><div class="card-error">${esc(p.error)}</div></li>`).join("") +
          `</ul></div>`
        : "";
      root.innerHTML =
        `<h2 class="card-head">${esc(L("conn.heading"))}</h2><p class="card-sub">${esc(L("conn.desc"))}</p>` +
        (state.folder ? `<p class="conn-folder">${esc(L("conn.folder.where"))} <code>${esc(state.folder)}</code></p>` : "") +
        `<div class="conn-cols">` +
        column(state.list.filter((c) => !isServer(c)), "conn.col.brelin", "conn.col.brelin_none") +
        column(state.list.filter(isServer), "conn.col.mcp", "conn.col.mcp_none") +
        `</div>${problems}<div class="card-actions">` +
        `<button type="button" class="icon-btn rescan" aria-label="${esc(L("conn.rescan"))}" title="${esc(L("conn.rescan.title"))}">${RELOAD_ICON}</button>` +
        `<button type="button" class="icon-btn folder" aria-label="${esc(L("conn.folder"))}" title="${esc(L("conn.folder.title"))}">${FOLDER_ICON}</button>` +
        `<span class="spacer"></span><button type="button" class="primary done">${esc(L("common.done"))}</button></div>`;
      root.querySelector(".done").addEventListener("click", () => close(null));
      root.querySelector(".rescan").addEventListener("click", async () => {
        try {
          state.list = await call("rescan_connectors");
          state.problems = await call("get_connector_problems");
          flash(L("conn.rescanned", { n: state.list.filter((c) => c.plugin).length }));
        } catch (e) {
          flash(e, true);
        }
        draw(".rescan");
      });
      root.querySelector(".folder").addEventListener("click", () =>
        call("connectors_folder", { open: true }).catch((e) => flash(e, true)));
      for (const b of root.querySelectorAll(".toggle-on")) {
        b.addEventListener("click", async () => {
          const c = state.list.find((x) => x.id === b.dataset.id);
          try {
            state.list = await call("set_connector_enabled", { id: c.id, enabled: !c.enabled });
          } catch (e) {
            flash(e, true);
          }
          draw();
        });
      }
      for (const b of root.querySelectorAll(".open")) b.addEventListener("click", () => close(b.dataset.id));
      // The card opens at its top: the focus on Done, at the bottom, must not scroll it there.
      root.querySelector(focus || ".done")?.focus({ preventScroll: !focus });
    };
    draw();
    return { onEnter: () => close(null) };
  });
}

// ---- the plugin card ----

/** The review card of a discovered connector: resolves with the new list once approved, or null. */
export function pluginCard(c) {
  return showOverlay("connector", (root, close) => {
    const p = c.plugin;
    const tools = (c.tools || []).map((t) =>
      `<li><b>${esc(t.title)}</b> <code>${esc(t.name)}</code> <span class="${t.access === "read" ? "" : "warn"}">` +
      `${esc(L("conn.access." + (["read", "change", "send"].includes(t.access) ? t.access : "change")))}</span></li>`).join("");
    const asks = (c.fields || []).length
      ? c.fields.map((f) => esc(f.label) + (f.kind === "password" ? esc(L("conn.plugin.encrypted")) : "")).join(", ")
      : esc(L("conn.plugin.none"));
    root.classList.add("plugin-card");
    root.innerHTML =
      `<h2 class="card-head">${esc(c.name)}</h2><p class="card-sub">${esc(c.description)}</p><p>` +
      (p.changed ? `<b>${esc(L("conn.plugin.changed"))}</b> ` : "") +
      esc(L("conn.plugin.added_by", { publisher: p.publisher || L("conn.plugin.someone") })) + " " +
      esc(L(p.source === "machine" ? "conn.plugin.machine" : "conn.plugin.user")) + `</p>` +
      (isServer(c)
        ? `<p>${esc(L("conn.plugin.runs"))}<br><code class="plugin-command">${esc(p.command)}</code></p>` +
          `<p><b>${esc(L("conn.plugin.tools"))}</b> ${esc(L("conn.plugin.tools_later"))}</p>`
        : `<p>${esc(L("conn.plugin.contact"))}<br><code>${(p.hosts || []).map(esc).join(", ")}</code></p>` +
          `<p><b>${esc(L("conn.plugin.tools"))}</b> ${esc(L("conn.plugin.tools_note"))}</p>`) +
      `<ul class="plugin-tools">${tools}</ul>` +
      `<p><b>${esc(L("conn.plugin.asks"))}</b> <span class="plugin-asks">${asks}</span></p>` +
      `<details><summary>${esc(L("conn.plugin.tells"))}</summary><p class="plugin-guide">${esc(p.guide)}</p></details>` +
      `<p class="card-note">${p.version ? esc(L("conn.plugin.version", { version: p.version })) + " " : ""}` +
      `${esc(L("conn.plugin.file"))} <code>${esc(p.path)}</code><br>${esc(L("conn.plugin.fingerprint"))} ` +
      `<code>${esc(String(p.hash).slice(0, 16))}</code></p>` +
      `<p class="card-error message" role="alert" hidden></p><div class="card-actions"><span class="spacer"></span>` +
      `<button type="button" class="not-now">${esc(L("conn.plugin.not_now"))}</button>` +
      `<button type="button" class="primary approve">${esc(L("conn.plugin.approve"))}</button></div>`;
    const message = root.querySelector(".message");
    root.querySelector(".not-now").addEventListener("click", () => close(null));
    root.querySelector(".approve").addEventListener("click", async (event) => {
      event.target.disabled = true;
      try {
        close(await call("approve_connector_plugin", { id: c.id, hash: p.hash }));
      } catch (e) {
        message.textContent = errText(e);
        message.hidden = false;
        event.target.disabled = false;
      }
    });
    root.querySelector(".not-now").focus();
    return { onEscape: () => close(null) };
  });
}

// ---- the settings form ----

const splitPaths = (text) => String(text || "").split(";").map((s) => s.trim()).filter(Boolean);
const hasPath = (list, path) => list.some((p) => p.toLowerCase() === path.toLowerCase());

function fileParts(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  let folder = cut >= 0 ? path.slice(0, cut + 1) : "";
  // A trailing separator goes, unless it follows ":" or another separator ("C:\", "/").
  if (folder.length > 1 && !/[:/\\]$/.test(folder.slice(0, -1))) folder = folder.slice(0, -1);
  return { name: path.slice(cut + 1), folder };
}

/** The settings form of one connector: resolves with the list of its last successful save, or null. */
export function connectorForm(c) {
  return showOverlay("connector", (root, close) => {
    const sqlite = c.id === "sqlite";
    const fields = (c.fields || []).filter((f) => !(sqlite && f.key === "paths"));
    let databases = sqlite ? splitPaths((c.fields || []).find((f) => f.key === "paths")?.value) : [];
    let asking = -1;
    let saved = null;
    let enabled = c.configured ? c.enabled : true;
    root.classList.add("connector-form");
    root.innerHTML =
      `<h2 class="card-head">${esc(c.name)}</h2><p class="card-sub">${esc(c.description)}</p>` +
      (sqlite ? `<div class="db-list"></div>` : "") +
      `<div class="fields">${fields.map((f) => fieldHtml(f)).join("")}</div>` +
      `<p class="card-note message" role="status" hidden></p><div class="card-actions">` +
      (c.configured ? `<button type="button" class="danger remove">${esc(L("conn.remove"))}</button>` : "") +
      `<span class="spacer"></span><button type="button" class="cancel">${esc(L("common.cancel"))}</button>` +
      `<button type="button" class="save-test">${esc(L("conn.save_test"))}</button>` +
      `<button type="button" class="primary save">${esc(L("common.save"))}</button></div>`;
    wireEyes(root);
    const message = root.querySelector(".message");
    const say = (text, error = false) => {
      message.textContent = text;
      message.classList.toggle("card-error", error);
      message.classList.toggle("card-ok", !error && !!text);
      message.hidden = !text;
    };
    const buttons = () => root.querySelectorAll(".card-actions button");
    const busy = (on) => buttons().forEach((b) => (b.disabled = on));

    const drawDatabases = (focus) => {
      const box = root.querySelector(".db-list");
      if (!box) return;
      const typed = box.querySelector(".db-new")?.value || "";
      box.innerHTML =
        `<h3>${esc(L("conn.db.heading"))} <span class="count">${databases.length}</span></h3>` +
        (databases.length ? `<ul>` + databases.map((path, i) => {
          const { name, folder } = fileParts(path);
          if (i === asking) {
            return `<li class="db-row asking"><span>${esc(L("conn.db.delete_confirm", { name }))}</span>` +
              `<button type="button" class="db-no">${esc(L("common.cancel"))}</button>` +
              `<button type="button" class="danger db-yes">${esc(L("common.delete"))}</button></li>`;
          }
          return `<li class="db-row">${DB_ICON}<div><b>${esc(name)}</b><div class="db-folder">${esc(folder)}</div></div>` +
            `<button type="button" class="db-delete" data-i="${i}" aria-label="${esc(L("conn.db.delete", { name }))}" ` +
            `title="${esc(L("conn.db.delete.title"))}">${esc(L("common.delete"))}</button></li>`;
        }).join("") + `</ul>` : `<p class="card-note">${esc(L("conn.db.none"))}</p>`) +
        `<div class="db-add"><input class="db-new" type="text" spellcheck="false" autocomplete="off" placeholder="~/data/app.db" value="${esc(typed)}">` +
        `<button type="button" class="db-browse">${esc(L("conn.db.browse"))}</button>` +
        `<button type="button" class="db-add-btn">${esc(L("conn.db.add"))}</button></div>` +
        `<p class="card-note">${esc(L("conn.db.note"))}</p>`;
      const input = box.querySelector(".db-new");
      const add = (text) => {
        const path = String(text).trim();
        if (!path) return;
        if (hasPath(databases, path)) return say(L("conn.db.already"), true);
        databases.push(path);
        input.value = "";
        say("");
        drawDatabases(".db-new");
      };
      input.addEventListener("keydown", (e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        e.stopPropagation();
        add(input.value);
      });
      box.querySelector(".db-add-btn").addEventListener("click", () => add(input.value));
      box.querySelector(".db-browse").addEventListener("click", async () => {
        try {
          const picked = await call("pick_database_file");
          if (picked) add(picked);
        } catch (e) {
          say(errText(e), true);
        }
      });
      for (const b of box.querySelectorAll(".db-delete")) {
        b.addEventListener("click", () => {
          asking = Number(b.dataset.i);
          drawDatabases(".db-no");
        });
      }
      box.querySelector(".db-no")?.addEventListener("click", () => {
        const i = asking;
        asking = -1;
        drawDatabases(`.db-delete[data-i="${i}"]`);
      });
      box.querySelector(".db-yes")?.addEventListener("click", () => {
        const i = asking;
        asking = -1;
        databases.splice(i, 1);
        drawDatabases(databases.length ? `.db-delete[data-i="${Math.min(i, databases.length - 1)}"]` : ".db-new");
      });
      if (focus) box.querySelector(focus)?.focus();
    };
    drawDatabases();

    // A port follows its security mode while it is empty or holds one of the protocol's standard ports.
    for (const protocol of Object.keys(STANDARD_PORTS)) {
      const mode = root.querySelector(`#cf-${protocol}_security`);
      const port = root.querySelector(`#cf-${protocol}_port`);
      if (!mode || !port) continue;
      mode.addEventListener("change", () => {
        const standard = STANDARD_PORTS[protocol];
        const next = standard[mode.value];
        if (!next) return;
        const current = port.value.trim();
        if (current === "" || Object.values(standard).includes(current)) port.value = next;
      });
    }

    const values = () => {
      const out = {};
      for (const f of fields) {
        const el = root.querySelector(`#cf-${CSS.escape(f.key)}`);
        if (!el) continue;
        if (f.kind === "bool") out[f.key] = el.checked ? "true" : "false";
        else if (f.kind === "password") out[f.key] = el.value;
        else out[f.key] = el.value.trim();
      }
      if (sqlite) {
        const typed = root.querySelector(".db-new")?.value.trim() || "";
        if (typed && !hasPath(databases, typed)) databases.push(typed);
        out.paths = databases.join("; ");
      }
      return out;
    };
    const save = async () => {
      const list = await call("save_connector", { id: c.id, values: values(), enabled });
      saved = list;
      enabled = list.find((x) => x.id === c.id)?.enabled ?? enabled;
      return list;
    };

    root.querySelector(".cancel").addEventListener("click", () => close(saved));
    root.querySelector(".save").addEventListener("click", async () => {
      busy(true);
      try {
        close(await save());
      } catch (e) {
        say(errText(e), true);
        busy(false);
      }
    });
    root.querySelector(".save-test").addEventListener("click", async () => {
      busy(true);
      say(L("conn.saving"));
      try {
        await save();
        say(await call("test_connector", { id: c.id }));
      } catch (e) {
        say(errText(e), true);
      }
      busy(false);
    });
    root.querySelector(".remove")?.addEventListener("click", async () => {
      if (!(await window.confirm(L("conn.remove_confirm", { name: c.name })))) return;
      try {
        close(await call("clear_connector", { id: c.id }));
      } catch (e) {
        say(errText(e), true);
      }
    });
    root.querySelector(".fields input, .fields select, .db-list input")?.focus({ preventScroll: true });
    return {
      onEscape: () => {
        if (asking >= 0) {
          const i = asking;
          asking = -1;
          drawDatabases(`.db-delete[data-i="${i}"]`);
          return;
        }
        close(saved);
      },
    };
  });
}

/** /connectors: the list card, then the card a row opens, then the list again, until the list is closed. */
export async function cmdConnectors() {
  const [list, problems, folder] = await Promise.all([
    call("get_connectors"),
    call("get_connector_problems").catch(() => []),
    call("connectors_folder", { open: false }).catch(() => ""),
  ]);
  const state = { list, problems, folder };
  for (;;) {
    const id = await listCard(state);
    if (!id) return;
    const c = state.list.find((x) => x.id === id);
    if (!c) continue;
    const next = awaitingApproval(c) ? await pluginCard(c) : c.id === "sqlserver" ? await sqlServerForm(c) : await connectorForm(c);
    if (Array.isArray(next)) state.list = next;
  }
}

provide("/connectors", cmdConnectors);
