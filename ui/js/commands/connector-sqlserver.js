// The SQL Server connections form: the connections as a table and beside it one edit space for the connection
// being edited, each change saved on its own. The first row is the main connection (the connector's own fields);
// the others go to `connections` as a JSON list without passwords, and their passwords to
// `connection_passwords` as a change list the back end merges. The page never holds a stored password.
import { call } from "../core/api.js";
import { wireEyes } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { showOverlay } from "../overlays.js";
import { fieldHtml } from "./connectors.js";
import { cmdSecurity } from "./security.js";

export const PRIVACY_KEYS = ["privacy", "privacy_protect", "privacy_allow"];
export const CONN_KEYS = ["name", "host", "port", "database", "auth", "user", "password", "encryption",
  "trust_certificate", ...PRIVACY_KEYS];
export const STORED_KEYS = [...CONN_KEYS, "connections", "connection_passwords"];

const DEFAULT_PORT = 1433;

// The Windows sign-in is the person's Windows account: only a program running on Windows has one to offer.
const ON_WINDOWS = /Windows/.test(globalThis.navigator?.userAgent || "");

// The choices of a drop-down as they fit this computer and the connection: the Windows sign-in only on
// Windows, or where the connection already uses it, so that it can be changed.
function choicesFor(key, options, current) {
  if (key !== "auth" || ON_WINDOWS) return options;
  return options.filter((o) => o !== "windows" || current === "windows");
}

// The form's own words for the hints whose connector text spells out option values ("sql: …").
const OWN_HINTS = { auth: "conn.sql.auth_help", encryption: "conn.sql.encryption_help" };

/** A new connection id: letters and digits of a random UUID, 8 of them. */
function newId(taken) {
  for (;;) {
    const seed = globalThis.crypto?.randomUUID ? crypto.randomUUID() : `${Date.now()}${Math.random()}`;
    const id = seed.replace(/[^A-Za-z0-9]/g, "").slice(0, 8);
    if (!taken.some((r) => r.id === id)) return id;
  }
}

function newConnection(rows) {
  return { id: newId(rows), auth: "sql", encryption: "on", trust_certificate: false, privacy: "off", has: false, unreadable: false };
}

export function shownName(row) {
  return String(row.name || row.database || "").trim() || L("conn.sql.unnamed");
}

/** The rows the connector's fields describe: the main one (when set up), then the others. */
export function rowsFrom(c) {
  const byKey = Object.fromEntries((c.fields || []).map((f) => [f.key, f]));
  const rows = [];
  const main = { id: "main", has: !!byKey.password?.has_value, unreadable: !!byKey.password?.unreadable };
  for (const key of CONN_KEYS) {
    if (key === "password" || !byKey[key]) continue;
    const f = byKey[key];
    const value = f.value !== undefined && f.value !== "" ? f.value : f.default || "";
    if (key === "trust_certificate") main[key] = value === "true";
    else if (value !== "") main[key] = value;
  }
  if (c.configured && (main.host || main.database)) rows.push(main);
  let others = [];
  try {
    const parsed = JSON.parse(byKey.connections?.value || "[]");
    if (Array.isArray(parsed)) others = parsed.filter((o) => o && typeof o === "object" && !Array.isArray(o));
  } catch {
    others = [];
  }
  const stored = byKey.connection_passwords || {};
  for (const o of others) {
    const row = { ...o, has: !!stored.has_value, unreadable: !!stored.unreadable };
    row.id = String(o.id || o.name || o.database || "") || newId([...rows, ...others]);
    rows.push(row);
  }
  return rows;
}

/** The values sent with save_connector and test_connector, from the rows and the password changes. */
export function connectionValues(rows, changes = {}, own = {}) {
  const first = rows[0] || {};
  const out = {};
  for (const key of CONN_KEYS) {
    if (key === "password") out[key] = first.pw || "";
    else if (key === "trust_certificate") out[key] = first[key] === true || first[key] === "true" ? "true" : "false";
    else out[key] = first[key] === undefined || first[key] === null ? "" : String(first[key]).trim();
  }
  out.connections = rows.length > 1 ? JSON.stringify(rows.slice(1).map(({ pw, has, ...rest }) => rest)) : "";
  const passwords = { ...changes };
  for (const row of rows.slice(1)) if (row.pw) passwords[row.id] = row.pw;
  const unreadable = rows.slice(1).some((r) => r.unreadable);
  if (unreadable && Object.keys(passwords).length) passwords.__reset = true;
  out.connection_passwords = Object.keys(passwords).length ? JSON.stringify(passwords) : "";
  return { ...out, ...own };
}

function detail(row) {
  const port = row.port !== undefined && row.port !== "" && Number(row.port) !== DEFAULT_PORT ? `,${row.port}` : "";
  const server = row.host ? `${row.host}${port}` : "";
  const who = row.auth === "windows" ? L("conn.sql.windows") : row.user || "";
  return [server, row.database || "", who].filter((p) => String(p).trim() !== "").join(" · ");
}

/** The form for the connector "sqlserver": resolves with the last saved connectors list, or null. */
export function sqlServerForm(c) {
  return showOverlay("connector", (root, close) => {
    const fieldDefs = Object.fromEntries((c.fields || []).map((f) => [f.key, f]));
    const ownFields = (c.fields || []).filter((f) => !STORED_KEYS.includes(f.key));
    let rows = rowsFrom(c);
    let enabled = c.configured ? c.enabled : true;
    let saved = null;
    let asking = null;
    const status = {};
    let selected = rows.length ? 0 : -1;
    let draft = rows.length ? { ...rows[0], pw: "" } : { ...newConnection(rows), pw: "" };
    const isNew = () => selected < 0;

    root.classList.add("connector-form", "sqlserver-form");
    root.innerHTML =
      `<h2 class="card-head">${esc(c.name)}</h2><p class="card-sub">${esc(c.description)}</p>` +
      `<div class="sql-body"><div class="sql-side"><div class="sql-table"></div>` +
      `<p class="card-note table-message" role="status" hidden></p>` +
      `<div class="fields own">${ownFields.map((f) => fieldHtml(f, "so")).join("")}</div></div>` +
      `<section class="sql-edit"></section></div>` +
      `<div class="card-actions"><span class="spacer"></span><button type="button" class="primary close">${esc(L("common.close"))}</button></div>`;

    const tableMessage = root.querySelector(".table-message");
    const sayTable = (text, error = false) => {
      tableMessage.textContent = text;
      tableMessage.classList.toggle("card-error", error);
      tableMessage.hidden = !text;
    };
    const sayEdit = (text, error = false) => {
      const line = root.querySelector(".edit-message");
      if (!line) return;
      line.textContent = text;
      line.classList.toggle("card-error", error);
      line.classList.toggle("card-ok", !error && !!text);
      line.hidden = !text;
    };

    const dirty = () => {
      if (draft.pw) return true;
      if (isNew()) return ["name", "host", "port", "database", "user"].some((k) => draft[k] !== undefined && String(draft[k]).trim() !== "");
      const row = rows[selected];
      return CONN_KEYS.some((k) => k !== "password" && String(row[k] ?? "") !== String(draft[k] ?? ""));
    };
    const refuseIfDirty = () => {
      if (!dirty()) return false;
      sayTable(L("conn.sql.unsaved", { name: shownName(draft) }), true);
      root.querySelector(".sql-edit").scrollIntoView?.({ block: "nearest" });
      return true;
    };
    const passwordsUnreadable = () => rows.slice(1).some((r) => r.unreadable);

    const drawTable = (focus) => {
      const box = root.querySelector(".sql-table");
      const statusText = (row) => {
        const s = status[row.id];
        if (!s) return `<span class="sql-status">${esc(L("conn.sql.untested"))}</span>`;
        if (s.state === "testing") return `<span class="sql-status">${esc(L("conn.sql.testing"))}</span>`;
        return `<span class="sql-status ${s.state}" title="${esc(s.text)}">${esc(L(s.state === "ok" ? "conn.sql.ok" : "conn.sql.failed"))}</span>`;
      };
      const rowHtml = (row, i) => {
        const name = shownName(row);
        if (asking === row.id) {
          return `<li class="sql-row asking" data-i="${i}"><span>${esc(L("conn.sql.remove_confirm", { name }))}</span>` +
            `<button type="button" class="ask-no">${esc(L("common.cancel"))}</button>` +
            `<button type="button" class="danger ask-yes">${esc(L("conn.remove"))}</button></li>`;
        }
        const tags = (i === 0 ? ` <span class="tag">${esc(L("conn.sql.main"))}</span>` : "") +
          (row.unreadable ? ` <span class="tag warn" title="${esc(L("conn.sql.pw_elsewhere"))}">${esc(L("conn.sql.pw_elsewhere_tag"))}</span>` : "");
        return `<li class="sql-row${i === selected ? " selected" : ""}" data-i="${i}"><div><b>${esc(name)}</b>${tags}` +
          `<div class="sql-detail">${esc(detail(row))}</div></div>${statusText(row)}` +
          `<button type="button" class="row-edit">${esc(L("common.edit"))}</button>` +
          `<button type="button" class="row-test">${esc(L("conn.sql.test_btn"))}</button>` +
          `<button type="button" class="row-remove">${esc(L("conn.remove"))}</button></li>`;
      };
      const extra = isNew() && rows.length
        ? `<li class="sql-row new"><div><b>${esc(shownName(draft))}</b> <span class="tag">${esc(L("conn.sql.not_saved"))}</span></div></li>`
        : "";
      // No count before the first connection: the note under the heading says there is none.
      const count = rows.length ? ` <span class="count">${rows.length}</span>` : "";
      box.innerHTML = `<h3>${esc(L("conn.sql.heading"))}${count}</h3>` +
        (rows.length ? `<ul>${rows.map(rowHtml).join("")}${extra}</ul>` : `<p class="card-note sql-none">${esc(L("conn.sql.none"))}</p>`) +
        `<button type="button" class="sql-add">${esc(L("conn.sql.add"))}</button>`;
      const open = (i) => {
        if (i === selected || refuseIfDirty()) return;
        selected = i;
        draft = i < 0 ? { ...newConnection(rows), pw: "" } : { ...rows[i], pw: "" };
        sayTable("");
        drawTable();
        drawEdit(".sql-edit input");
      };
      box.querySelector(".sql-add").addEventListener("click", () => open(-1));
      for (const li of box.querySelectorAll(".sql-row[data-i]:not(.asking)")) {
        const i = Number(li.dataset.i);
        li.addEventListener("dblclick", () => open(i));
        li.querySelector(".row-edit").addEventListener("click", () => open(i));
        li.querySelector(".row-test").addEventListener("click", () => testRow(i));
        li.querySelector(".row-remove").addEventListener("click", () => {
          asking = rows[i].id;
          drawTable(".ask-no");
        });
      }
      box.querySelector(".ask-no")?.addEventListener("click", () => {
        asking = null;
        drawTable();
      });
      box.querySelector(".ask-yes")?.addEventListener("click", () => remove(rows.findIndex((r) => r.id === asking)));
      if (focus) box.querySelector(focus)?.focus();
    };

    const fieldFor = (key, over = {}) => {
      const f = { ...(fieldDefs[key] || { key, label: key, kind: "text" }), ...over };
      const value = draft[key] === undefined || draft[key] === null ? "" : typeof draft[key] === "boolean" ? String(draft[key]) : String(draft[key]);
      const extra = key === "name" ? { placeholder: L("conn.sql.name_ph"), help: L("conn.sql.name_help") } : {};
      if (OWN_HINTS[key]) extra.help = L(OWN_HINTS[key]);
      if (f.kind === "select") {
        f.options = choicesFor(key, f.options || [], value || f.default);
        // One choice left is no choice: the field goes, and the draft keeps the value it has.
        if (f.options.length < 2) return "";
      }
      if (key === "password") return fieldHtml({ ...f, value: "", has_value: draft.has, unreadable: draft.unreadable }, "sq");
      return fieldHtml({ ...f, ...extra, value, default: key === "trust_certificate" ? "false" : f.default }, "sq");
    };

    const drawEdit = (focus) => {
      const box = root.querySelector(".sql-edit");
      const privacyLabel = fieldDefs.privacy?.label || "";
      const othersUnreadable = rows.slice(1).filter((r) => r.unreadable).length;
      const note = draft.unreadable
        ? `<div class="card-note warn pw-note">${esc(L("conn.sql.pw_elsewhere"))}` +
          (selected > 0 && othersUnreadable > 1 ? esc(L("conn.sql.pw_elsewhere_others")) : "") +
          ` <button type="button" class="open-security">${esc(L("conn.sql.open_security"))}</button></div>`
        : "";
      box.innerHTML = `<h3>${esc(isNew() ? L("conn.sql.new_heading") : L("conn.sql.edit_heading", { name: shownName(draft) }))}</h3>` +
        `<div class="fields">${CONN_KEYS.filter((k) => !PRIVACY_KEYS.includes(k)).map(fieldFor).join("")}</div>` +
        `<fieldset class="privacy"><legend>${esc(privacyLabel)}</legend>${PRIVACY_KEYS.map((k) => (k === "privacy" ? fieldFor(k, { label: "" }) : fieldFor(k))).join("")}</fieldset>` +
        note + `<p class="card-note edit-message" role="status" hidden></p>` +
        `<div class="edit-actions"><button type="button" class="edit-test">${esc(L("conn.sql.test_btn"))}</button>` +
        `<span class="spacer"></span><button type="button" class="edit-cancel">${esc(L("common.cancel"))}</button>` +
        `<button type="button" class="primary edit-save">${esc(L("common.save"))}</button></div>`;
      wireEyes(box);
      for (const key of CONN_KEYS) {
        const el = box.querySelector(`#sq-${key}`);
        if (!el) continue;
        const update = () => {
          if (key === "password") draft.pw = el.value;
          else if (key === "trust_certificate") draft[key] = el.checked;
          else if (key === "port") {
            const text = el.value.trim();
            if (text === "") delete draft.port;
            else draft.port = /^\d+$/.test(text) ? Number(text) : text;
          } else if (el.value.trim() === "") delete draft[key];
          else draft[key] = el.value.trim();
          if (isNew()) drawTable();
        };
        el.addEventListener("input", update);
        el.addEventListener("change", update);
        el.addEventListener("keydown", (e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          e.stopPropagation();
          save();
        });
      }
      box.querySelector(".open-security")?.addEventListener("click", () => {
        close(saved);
        cmdSecurity();
      });
      box.querySelector(".edit-save").addEventListener("click", save);
      box.querySelector(".edit-test").addEventListener("click", testDraft);
      box.querySelector(".edit-cancel").addEventListener("click", () => {
        // Cancelling a new connection goes back to the main one, when there is one.
        if (isNew() && rows.length) selected = 0;
        draft = isNew() ? { ...newConnection(rows), pw: "" } : { ...rows[selected], pw: "" };
        sayTable("");
        drawTable();
        drawEdit();
      });
      if (focus) box.querySelector(focus)?.focus();
    };

    // Host and database set, and a name no other row has.
    const checkDraft = () => {
      const missing = ["host", "database"].find((k) => !String(draft[k] ?? "").trim());
      if (missing) {
        sayEdit(L("conn.sql.needs"), true);
        root.querySelector(`#sq-${missing}`)?.focus();
        return false;
      }
      const name = shownName(draft).toLowerCase();
      if (rows.some((r, i) => i !== selected && shownName(r).toLowerCase() === name)) {
        sayEdit(L("conn.sql.taken", { name: shownName(draft) }), true);
        root.querySelector("#sq-name")?.focus();
        return false;
      }
      return true;
    };
    const withDraft = () => {
      const next = rows.map((r) => ({ ...r }));
      if (isNew()) next.push({ ...draft });
      else next[selected] = { ...draft };
      return next;
    };
    const ownValues = () => {
      const out = {};
      for (const f of ownFields) {
        const el = root.querySelector(`#so-${CSS.escape(f.key)}`);
        if (el) out[f.key] = f.kind === "bool" ? (el.checked ? "true" : "false") : el.value.trim();
      }
      return out;
    };
    const send = async (next, changes) => {
      const values = connectionValues(next, changes, ownValues());
      const list = await call("save_connector", { id: c.id, values, enabled });
      saved = list;
      enabled = list.find((x) => x.id === c.id)?.enabled ?? enabled;
      return values;
    };
    const editButtons = (on) => root.querySelectorAll(".sql-edit button").forEach((b) => (b.disabled = on));

    async function save() {
      if (!checkDraft()) return;
      const next = withDraft();
      const index = isNew() ? next.length - 1 : selected;
      editButtons(true);
      try {
        const values = await send(next, {});
        const reset = values.connection_passwords.includes('"__reset":true');
        rows = next.map((r, i) => {
          const row = { ...r };
          if (row.pw) Object.assign(row, { has: true, unreadable: false });
          else if (reset && i > 0) Object.assign(row, { has: false, unreadable: false });
          delete row.pw;
          return row;
        });
        selected = index;
        delete status[rows[index].id];
        draft = { ...rows[index], pw: "" };
        drawTable();
        drawEdit();
        sayEdit(L("conn.sql.saved", { name: shownName(rows[index]) }));
      } catch (e) {
        editButtons(false);
        sayEdit(errText(e), true);
      }
    }

    async function testDraft() {
      if (!checkDraft()) return;
      const name = shownName(draft);
      sayEdit(L("conn.sql.testing_name", { name }));
      editButtons(true);
      try {
        const text = await call("test_connector", { id: c.id, connection: name, values: connectionValues(withDraft(), {}, ownValues()) });
        sayEdit(text);
      } catch (e) {
        sayEdit(errText(e), true);
      }
      editButtons(false);
    }

    async function testRow(i) {
      const row = rows[i];
      status[row.id] = { state: "testing", text: "" };
      drawTable();
      try {
        const text = await call("test_connector", { id: c.id, connection: shownName(row) });
        status[row.id] = { state: "ok", text };
        sayTable(`${shownName(row)}: ${text}`);
      } catch (e) {
        status[row.id] = { state: "failed", text: errText(e) };
        sayTable(`${shownName(row)}: ${errText(e)}`, true);
      }
      drawTable();
    }

    async function remove(i) {
      const gone = rows[i];
      asking = null;
      const rest = rows.filter((_, j) => j !== i).map((r) => ({ ...r }));
      const name = shownName(gone);
      try {
        if (!rest.length) {
          saved = await call("clear_connector", { id: c.id });
          enabled = true;
        } else {
          const changes = {};
          const readable = !passwordsUnreadable();
          if (i > 0 && gone.has && readable) changes[gone.id] = null;
          if (i === 0) {
            // The next row becomes the main one: its password moves to the main field, or the old main
            // password is forgotten when it has none.
            if (readable || !rest[0].has) changes[rest[0].id] = { to_main: true };
            else rest[0].unreadable = true;
          }
          const values = await send(rest, changes);
          if (values.connection_passwords.includes('"__reset":true'))
            rest.forEach((r, j) => j > 0 && Object.assign(r, { has: false, unreadable: false }));
          if (i === 0 && changes[rest[0].id]) rest[0].has = rest[0].has && readable;
        }
        rows = rest;
        delete status[gone.id];
        if (selected === i || selected >= rows.length) {
          selected = rows.length ? 0 : -1;
          draft = rows.length ? { ...rows[0], pw: "" } : { ...newConnection(rows), pw: "" };
        } else if (selected > i) {
          selected -= 1;
        }
        drawTable();
        drawEdit();
        sayTable(L("conn.sql.removed", { name }));
      } catch (e) {
        drawTable();
        sayTable(errText(e), true);
      }
    }

    for (const f of ownFields) {
      root.querySelector(`#so-${CSS.escape(f.key)}`)?.addEventListener("change", async () => {
        if (!rows.length) return sayTable(L("conn.sql.first"), true);
        try {
          await send(rows, {});
          sayTable(L("conn.sql.settings_saved"));
        } catch (e) {
          sayTable(errText(e), true);
        }
      });
    }

    root.querySelector(".close").addEventListener("click", () => close(saved));
    drawTable();
    drawEdit();
    // The card opens at its top, with the edit space's first field ready.
    root.querySelector(".sql-edit input")?.focus({ preventScroll: true });
    return {
      onEscape: () => {
        if (asking !== null) {
          asking = null;
          drawTable();
          return;
        }
        close(saved);
      },
    };
  });
}
