// The /files loop (the explorer card, then what its outcome asks for: attaching a file, editing its name,
// description and tags, or a database made from it), the naming card of a dropped file, and the shared
// routines of adding files, with the page's command call.
import { call, callBytes, callQuietly } from "../core/api.js";
import { input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { button, formCard, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { newTask } from "../stage/tasks.js";
import { setInput, sizeText } from "../core/util.js";
import { isZip, mbText, storeZipWith } from "./file-adding.js";
import { provide } from "./registry.js";

export { addedText } from "./file-adding.js";
export { isZip };

/** Stores a dropped zip into `folder` (null: the root); answers its report of added, duplicate, skipped and failed. */
export const storeZip = (file, folder) => storeZipWith(callBytes, file, folder);

/** The upload limit in bytes from the settings; no limit when they cannot be read (the back end checks anyway). */
export async function uploadLimit() {
  try {
    const settings = await callQuietly("get_settings");
    const mb = Number(settings?.max_upload_mb);
    return mb > 0 ? mb * 1048576 : Infinity;
  } catch {
    return Infinity;
  }
}

/** Asks for a stored file's name; `file.added` tells whether this drop stored it. */
export async function askName(file) {
  const answer = await formCard({
    heading: L("files.added_heading"),
    sub: L(file.added ? "files.added_sub" : "files.already_sub", { name: file.name }),
    note: L("files.use_note"),
    fields: [{ name: "name", label: L("common.name"), value: file.name }],
  });
  try {
    if (answer === null) {
      if (!file.added) return;
      await call("vfile_remove", { id: file.id });
      flash(L("files.not_kept", { name: file.name }));
    } else {
      const name = String(answer.name || "").trim();
      if (!name || name === file.name) return;
      await call("vfile_update", { id: file.id, name, description: file.description || "", tags: tagsText(file) });
    }
    window.dispatchEvent(new Event("vq-files-dropped"));
  } catch (e) {
    flash(errText(e), true);
  }
}

/** A stored file's tags as the person types them: joined by ", ". */
export const tagsText = (file) => (Array.isArray(file.tags) ? file.tags.join(", ") : String(file.tags || ""));


/** The /files command: the explorer, again after editing a file or making a database, until it is done. */
export async function cmdFiles() {
  const { fileExplorer } = await import("./file-explorer.js");
  for (;;) {
    const outcome = await fileExplorer();
    if (!outcome) return;
    if (outcome.use) {
      const { useFile } = await import("../composer/attachments.js");
      try {
        await useFile(outcome.use);
      } catch (e) {
        flash(errText(e), true);
      }
      input.focus();
      return;
    }
    if (outcome.edit) await editFile(outcome.edit);
    if (outcome.result && (await databaseResult(outcome.result, outcome.file))) return;
  }
}

async function editFile(file) {
  const answer = await formCard({
    heading: L("explorer.edit_heading"),
    sub: `${file.mime || ""} · ${sizeText(file.size)}`,
    note: L("explorer.tags_note"),
    fields: [
      { name: "name", label: L("common.name"), value: file.name },
      { name: "description", label: L("explorer.description"), value: file.description || "" },
      { name: "tags", label: L("explorer.tags"), value: tagsText(file) },
    ],
  });
  if (answer === null) return;
  try {
    await call("vfile_update", {
      id: file.id,
      name: String(answer.name ?? ""),
      description: String(answer.description ?? ""),
      tags: String(answer.tags ?? ""),
    });
  } catch (e) {
    flash(errText(e), true);
  }
}

/**
 * Settles a database made from a stored file: a name already taken asks "Replace" or "Another name…" (asked
 * again while the new name is taken too), then the tables are announced. True when the dashboard link was
 * chosen (a new request started).
 */
export async function databaseResult(answer, file) {
  try {
    while (answer && answer.exists) {
      const choice = await askTaken(answer.name);
      if (choice === "replace") {
        answer = await call("vfile_create_database", { id: file.id, name: answer.name.replace(/\.sqlite$/i, ""), replace: true });
      } else if (choice === "rename") {
        const form = await formCard({
          heading: L("explorer.db_name_heading"),
          fields: [{ name: "name", label: L("common.name"), value: answer.suggestion || "" }],
          submitLabel: L("explorer.create_db"),
        });
        if (form === null) return false;
        answer = await call("vfile_create_database", { id: file.id, name: String(form.name || "").trim(), replace: false });
      } else {
        return false;
      }
    }
  } catch (e) {
    flash(errText(e), true);
    return false;
  }
  if (!answer) return false;
  return announceDatabase(answer);
}

function askTaken(name) {
  return showOverlay("confirm", (root, close, signal) => {
    root.append(heading(L("explorer.db_exists_heading")), make("p", "card-sub", L("explorer.db_exists", { name })));
    const actions = make("div", "card-actions");
    const cancel = button(L("common.cancel"));
    const rename = button(L("explorer.db_another_name"));
    const replace = button(L("explorer.db_replace"), "primary");
    cancel.addEventListener("click", () => close(null), { signal });
    rename.addEventListener("click", () => close("rename"), { signal });
    replace.addEventListener("click", () => close("replace"), { signal });
    actions.append(cancel, rename, replace);
    root.append(actions);
    replace.focus();
    return {};
  });
}

function announceDatabase(made) {
  const base = String(made.name || "").replace(/\.sqlite$/i, "");
  return showOverlay("info", (root, close, signal) => {
    root.append(heading(L("explorer.db_created", { name: base })));
    const list = make("ul", "db-created-tables");
    for (const t of made.tables || []) list.append(make("li", "", L("explorer.db_table", { name: t.name, columns: t.columns, rows: t.rows })));
    const link = button(L("explorer.db_dashboard", { name: base }), "link");
    link.addEventListener("click", () => {
      close(true);
      newTask();
      setInput(L("explorer.db_dashboard_request", { name: base }));
      import("../agent.js").then(({ submit }) => submit()).catch((e) => flash(errText(e), true));
    }, { signal });
    const actions = make("div", "card-actions");
    const ok = button(L("common.close"), "primary");
    ok.addEventListener("click", () => close(false), { signal });
    actions.append(ok);
    root.append(list, link, actions);
    ok.focus();
    return { onEnter: () => close(false) };
  }).then((chosen) => chosen === true);
}

const UPLOAD_EXT = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff", "ico", "heic", "heif", "avif", "txt", "md", "csv", "xls", "xlsx", "xlsm"];
const PICTURE_NAME = /\.(png|jpe?g|gif|webp|bmp|svg|tiff?|ico|heic|heif|avif|cr2|cr3|nef|nrw|arw|srf|sr2|dng|orf|pef|rw2|raf|srw|erf|kdc|3fr|mef|mos)$/i;

/** The status text while dropped entries are stored: by how many of the top-level ones are named as pictures. */
export function droppingText(entries) {
  const pictures = entries.filter((e) => PICTURE_NAME.test(e.name || "")).length;
  return L(pictures > 1 ? "files.processing_images" : pictures === 1 ? "files.processing_image" : "files.importing");
}

const readBatch = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
const entryFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));

/**
 * Stores files and folders dragged in from the computer (file-system entries, taken while the drop event
 * lasted) into `folder` (null: the root), depth first. `findFolder(parent, name)` answers an existing child
 * folder's id (ignoring letter case) after a refused folder creation, or null. Answers the report.
 */
export async function storeDropped(entries, folder, { findFolder = async () => null } = {}) {
  const { RAW_EXT, uploadCap } = await import("../composer/attachments.js");
  const allowed = new Set([...UPLOAD_EXT, ...RAW_EXT]);
  const limit = await uploadLimit();
  const report = { added: 0, duplicates: 0, skipped: 0, failed: [] };
  const walk = async (entry, target) => {
    const name = String(entry.name || "");
    if (name.startsWith(".")) return;
    try {
      if (entry.isDirectory) {
        let id;
        try {
          id = (await call("vfolder_create", { parent: target, name })).id;
        } catch (e) {
          id = await findFolder(target, name);
          if (id === null || id === undefined) throw e;
        }
        const reader = entry.createReader();
        for (let batch = await readBatch(reader); batch.length; batch = await readBatch(reader)) {
          for (const child of batch) await walk(child, id);
        }
        return;
      }
      const file = await entryFile(entry);
      if (isZip(file)) {
        const zip = await storeZip(file, target);
        report.added += Number(zip?.added) || 0;
        report.duplicates += Number(zip?.duplicates) || 0;
        report.skipped += Number(zip?.skipped) || 0;
        for (const why of zip?.failed || []) report.failed.push(`${name}/${why}`);
        return;
      }
      const ext = /\.([^.]+)$/.exec(name)?.[1].toLowerCase() ?? "";
      if (!allowed.has(ext)) {
        report.skipped++;
        return;
      }
      const cap = uploadCap(file, limit);
      if (file.size > cap) throw L("files.too_large", { mb: mbText(cap) });
      const headers = { "x-name": encodeURIComponent(name), "x-modified": file.lastModified ? String(file.lastModified) : "" };
      if (target !== null && target !== undefined) headers["x-folder"] = String(target);
      const answer = await callBytes("vfile_drop", new Uint8Array(await file.arrayBuffer()), headers);
      if (answer?.added) report.added++;
      else report.duplicates++;
    } catch (e) {
      report.failed.push(`${name}: ${errText(e)}`);
    }
  };
  for (const entry of entries) await walk(entry, folder);
  return report;
}

provide("/files", cmdFiles);
