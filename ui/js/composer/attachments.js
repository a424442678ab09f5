// What goes with the next request besides its text: documents and text files (their text, read by the back
// end), pictures (scaled in the page), stored pictures (fetched and scaled when sent) and stored spreadsheets
// (sent as stored-file ids). A row of chips above the message box shows them; sending takes them all.
import { callBytes, callQuietly } from "../core/api.js";
import { $, form } from "../core/dom.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { infoCard } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { fileIcon } from "./fileicon.js";
import { scaleImage } from "./image.js";

export const MAX_BYTES = 64 * 1048576;
export const MAX_IMAGES = 8;
export const MAX_PICTURE_BYTES = 256 * 1048576;
export const CHIP_TYPE = "application/x-brelin-attachment";
export const RAW_EXT = ["cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "dng", "orf", "pef", "rw2", "raf", "srw", "erf", "kdc", "3fr", "mef", "mos"];
const PICTURE_EXT = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "heic", "heif", "tif", "tiff", "ico"];
const ZIP_TYPES = ["application/zip", "application/x-zip-compressed"];
const REASONS = { too_large: "docs.too_large", empty: "docs.empty", unreadable: "docs.unreadable" };

const list = [];

const extOf = (name) => {
  const m = /\.([^.]+)$/.exec(String(name || ""));
  return m ? m[1].toLowerCase() : "";
};

/** Whether a name is a spreadsheet the back end turns into a database. */
export const tabular = (name) => /\.(csv|xls|xlsx|xlsm)$/i.test(String(name || ""));

/** Whether a dropped file or stored record is a picture for the model (never an SVG; a camera raw always). */
export function isPicture(file) {
  if (RAW_EXT.includes(extOf(file.name))) return true;
  const type = String(file.type || file.mime || "");
  if (type) return type.startsWith("image/") && !type.includes("svg");
  return PICTURE_EXT.includes(extOf(file.name));
}

/** Whether a dropped file is stored rather than read as text. */
export function isStored(file, isTabular = tabular) {
  return String(file.type || "").startsWith("image/") || isPicture(file) || isTabular(file.name);
}

/** The upload limit that applies to a file: pictures other than GIF, SVG and WebP may be up to 256 MiB. */
export function uploadCap(file, limit) {
  if (isPicture(file) && !/\.(gif|svg|webp)$/i.test(file.name)) return Math.max(limit, MAX_PICTURE_BYTES);
  return limit;
}

/** While dragging (types only): files, and none of them a zip or an image that is no picture. */
export function draggingAttachable(e) {
  const items = [...(e.dataTransfer?.items || [])].filter((i) => i.kind === "file");
  if (!items.length) return false;
  return !items.some((i) => ZIP_TYPES.includes(i.type) || (i.type.startsWith("image/") && !isPicture({ name: "", type: i.type })));
}

/** The reason of a failure in the person's words. */
export function reasonText(e) {
  const code = e && e.code ? e.code : rawErr(e);
  return REASONS[code] ? L(REASONS[code]) : errText(e);
}

function freeName(name) {
  const taken = new Set(list.map((a) => a.name));
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 2; ; n++) if (!taken.has(`${stem} (${n})${ext}`)) return `${stem} (${n})${ext}`;
}

const pictures = () => list.filter((a) => a.image || a.picture).length;

function tooMany() {
  return new Error(L("docs.too_many_images", { n: MAX_IMAGES }));
}

/** Attaches text already read; an entry of the same name is replaced. */
export function attachText(name, text, file = null) {
  const at = list.findIndex((a) => a.name === name);
  if (at >= 0) list.splice(at, 1);
  list.push({ name, text, file });
  renderChips();
}

/** Scales and attaches a picture; fails past 8 pictures or when it cannot be read. */
export async function attachImage(blob, name, file = null) {
  if (pictures() >= MAX_IMAGES) throw tooMany();
  const image = await scaleImage(blob);
  if (pictures() >= MAX_IMAGES) throw tooMany();
  list.push({ name: freeName(name), image, file, blob });
  renderChips();
}

/** Attaches a stored picture, fetched when sent or viewed; fails past 8 pictures. */
export function attachStoredImage(file, blob = null) {
  if (pictures() >= MAX_IMAGES) throw tooMany();
  list.push({ name: freeName(file.name), file, picture: true, ...(blob ? { blob } : {}) });
  renderChips();
}

/** Attaches a stored spreadsheet once. */
export function attachSheet(file) {
  if (list.some((a) => a.sheet && a.file && a.file.id === file.id)) return;
  list.push({ name: freeName(file.name), file, sheet: true });
  renderChips();
}

/** What the model is told of a stored file it gets neither text nor picture of. */
export function pointerText(file) {
  return (
    `This stored file is attached: "${file.name}" (${file.kind}, ${file.mime}). ` +
    "Find it with vfile_list and read it with vfile_read or vfile_info."
  );
}

function codeError(code) {
  const e = new Error(code);
  e.code = code;
  return e;
}

/** Reads each file's text and attaches it; answers the failures and the files that are no documents. */
export async function attach(files) {
  const failed = [];
  const others = [];
  for (const f of files) {
    try {
      if (f.size > MAX_BYTES) throw codeError("too_large");
      const bytes = new Uint8Array(await f.arrayBuffer());
      const text = await callBytes("extract_text", bytes, { "x-name": encodeURIComponent(f.name) });
      if (text === null || text === undefined) {
        others.push(f);
        continue;
      }
      const at = list.findIndex((a) => a.name === f.name);
      if (at >= 0) list.splice(at, 1);
      list.push({ name: f.name, text: String(text), file: null });
    } catch (e) {
      failed.push(`${f.name}: ${reasonText(e)}`);
    }
  }
  renderChips();
  return { failed, others };
}

/** Shows "Couldn't attach: …" for a list of failures, as an error. */
export function reportFailed(failed) {
  if (failed.length) flash(L("docs.failed", { list: failed.join("; ") }), true);
}

/** Puts a stored file into the conversation as if it had been dropped on the box. */
export async function useFile(file) {
  if (tabular(file.name)) return attachSheet(file);
  const mime = String(file.mime || "");
  if (mime.startsWith("image/") && !mime.includes("svg")) {
    try {
      return attachStoredImage(file);
    } catch (e) {
      return flash(errText(e), true);
    }
  }
  let text;
  try {
    text = await callQuietly("vfile_text", { id: file.id });
  } catch (e) {
    if (REASONS[rawErr(e)]) return reportFailed([`${file.name}: ${reasonText(e)}`]);
    throw e;
  }
  attachText(file.name, text === null || text === undefined ? pointerText(file) : String(text), file);
}

/** Drops every entry unsent (signing out). */
export function clearAttachments() {
  list.length = 0;
  renderChips();
}

/** The attachments, read-only, for the page's own views. */
export function attachments() {
  return list.map((a) => ({ ...a }));
}

function base64Bytes(data) {
  const raw = atob(String(data));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function storedBlob(a) {
  if (a.blob) return a.blob;
  const pic = await callQuietly("vfile_picture", { id: a.file.id });
  return new Blob([base64Bytes(pic.data)], { type: pic.mime });
}

/** Empties the list and answers what goes with the request: `documents`, `images`, `sheets`. */
export async function takeAttachments() {
  const taken = list.splice(0);
  renderChips();
  for (const a of taken) {
    if (!a.picture) continue;
    try {
      a.image = await scaleImage(await storedBlob(a));
    } catch {
      a.text = pointerText(a.file);
    }
  }
  return {
    documents: taken.filter((a) => !a.image && !a.sheet).map((a) => ({ name: a.name, text: a.text })),
    images: taken.filter((a) => a.image).map((a) => ({ ...a.image, name: a.name, stored: a.file ? a.file.name : null })),
    sheets: taken.filter((a) => a.sheet).map((a) => a.file.id),
  };
}

const MAGNIFIER =
  '<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" aria-hidden="true"><circle cx="11" cy="11" r="7"/><path d="m20 20-4-4"/></svg>';

function dataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

async function viewPicture(a) {
  let url;
  try {
    url = a.picture || a.blob ? await dataUrl(await storedBlob(a)) : `data:${a.image.media_type};base64,${a.image.data}`;
  } catch (e) {
    return reportFailed([`${a.name}: ${errText(e)}`]);
  }
  infoCard(a.name, `<img class="full-image" alt="${esc(a.name)}" src="${esc(url)}">`, "picture");
}

let row = null;

function chipRow() {
  if (!row) {
    row = document.createElement("div");
    row.id = "attachments";
    row.hidden = true;
    form.before(row);
  }
  return row;
}

/** Draws the chip row from the list. */
export function renderChips() {
  const el = $("attachments") || chipRow();
  el.replaceChildren();
  for (const a of list) {
    const chip = document.createElement("span");
    chip.className = "attachment";
    chip.title = a.name;
    chip.draggable = true;
    chip.innerHTML = fileIcon(a.name, a.file ? a.file.kind || "" : "");
    const name = document.createElement("span");
    name.className = "att-name";
    name.textContent = a.name;
    chip.append(name);
    if (a.image || a.picture) {
      const view = document.createElement("button");
      view.type = "button";
      view.className = "att-view icon-btn";
      view.title = L("docs.view_image");
      view.setAttribute("aria-label", `${L("docs.view_image")}: ${a.name}`);
      view.innerHTML = MAGNIFIER;
      view.addEventListener("click", () => viewPicture(a));
      chip.append(view);
    }
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "att-remove icon-btn";
    remove.textContent = "✕";
    remove.setAttribute("aria-label", L("docs.remove", { name: a.name }));
    remove.addEventListener("click", () => {
      const at = list.indexOf(a);
      if (at >= 0) list.splice(at, 1);
      renderChips();
    });
    chip.append(remove);
    chip.addEventListener("dragstart", (e) => {
      e.dataTransfer.effectAllowed = "copy";
      e.dataTransfer.setData(CHIP_TYPE, a.name);
    });
    el.append(chip);
  }
  el.hidden = list.length === 0;
}
