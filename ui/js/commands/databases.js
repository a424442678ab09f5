// The /databases card: the person's SQLite databases made from stored CSV and Excel files, each with where it
// came from, its size, age and tables; "Recreate" builds it again from its file, "Relink" picks another file
// when that one is gone, and Delete asks for a second press.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { ago, sizeText } from "../core/util.js";
import { button, heading, make, picker, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";


const DATA = /\.(csv|xls|xlsx|xlsm)$/i;

/** The stored CSV and Excel files, without duplicates, newest first. */
async function dataFiles() {
  const seen = new Map();
  for (const q of [".csv", ".xls"]) {
    for (const file of (await call("vfiles_list", { query: q })) || []) {
      if (DATA.test(file.name || "") && !seen.has(file.id)) seen.set(file.id, file);
    }
  }
  return [...seen.values()].sort((a, b) => (b.created_at || 0) - (a.created_at || 0) || b.id - a.id);
}

function sourceLine(db) {
  if (!db.source) return L("db.unknown");
  return db.source.available ? L("db.from", { file: db.source.file_name }) : L("db.missing", { file: db.source.file_name });
}

/** Opens the card; a relink closes it for the file picker and opens it again. */
export async function cmdDatabases() {
  for (;;) {
    let list;
    try {
      list = await call("databases_list");
    } catch (e) {
      flash(errText(e), true);
      return;
    }
    const chosen = await databasesCard(list);
    if (!chosen || !chosen.relink) return;
    try {
      const files = await dataFiles();
      const id = await picker({
        heading: L("db.relink_heading"),
        sub: files.length ? "" : L("db.no_files"),
        items: files.map((f) => ({ value: f.id, label: f.name })),
        submitLabel: L("db.relink"),
      });
      if (id !== null && id !== undefined) await call("database_relink", { name: chosen.relink, id });
    } catch (e) {
      flash(errText(e), true);
    }
  }
}

function databasesCard(list) {
  return showOverlay("databases", (root, close, signal) => {
    root.classList.add("databases-card");
    root.append(heading(L("db.heading")));
    const body = make("div", "db-list");
    const reload = async () => {
      try {
        draw(await call("databases_list"));
      } catch (e) {
        flash(errText(e), true);
      }
    };
    const draw = (items) => {
      body.replaceChildren();
      if (!items.length) {
        body.append(make("p", "db-empty", L("db.none")), make("p", "card-sub", L("db.none_sub")));
        return;
      }
      for (const db of items) {
        const row = make("div", "db-row");
        const text = make("div", "db-text");
        const tables = (db.tables || []).map((t) => L("db.table", { table: t.name, rows: t.rows })).join(", ");
        text.append(
          make("strong", "db-name", db.name.replace(/\.sqlite$/i, "")),
          make("div", "db-meta", [sourceLine(db), sizeText(db.size), ago(db.modified), tables].filter(Boolean).join(" · ")),
          make("div", "db-path", db.path),
        );
        const known = db.source && db.source.available;
        const again = button(known ? L("db.recreate") : L("db.relink"));
        again.addEventListener("click", async () => {
          if (!known) return close({ relink: db.name });
          try {
            await call("database_recreate", { name: db.name });
            flash(L("db.recreated", { name: db.name.replace(/\.sqlite$/i, "") }));
            await reload();
          } catch (e) {
            flash(errText(e), true);
          }
        }, { signal });
        const del = button(L("common.delete"), "danger");
        let armed = null;
        del.addEventListener("click", async () => {
          if (!armed) {
            del.textContent = L("common.confirm");
            armed = setTimeout(() => {
              armed = null;
              del.textContent = L("common.delete");
            }, 3000);
            return;
          }
          clearTimeout(armed);
          armed = null;
          try {
            await call("database_delete", { name: db.name });
            row.remove();
            if (!body.querySelector(".db-row")) draw([]);
          } catch (e) {
            flash(errText(e), true);
          }
        }, { signal });
        const buttons = make("div", "db-actions");
        buttons.append(again, del);
        row.append(text, buttons);
        body.append(row);
      }
    };
    draw(list);
    const actions = make("div", "card-actions");
    const done = button(L("common.close"), "primary");
    done.addEventListener("click", () => close(null), { signal });
    actions.append(done);
    root.append(body, actions);
    done.focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
}

provide("/databases", cmdDatabases);
