// What became of added files, and the storing of a dropped zip. Nothing here touches the page, so the routines
// load anywhere; `files.js` gives them the page's command call.
import { L } from "../core/i18n.js";

/** Zips above this are refused before a byte is read: the back end would not take them anyway. */
export const ZIP_LIMIT = 1024 * 1048576;

/** A size in mebibytes with at most one decimal, as the page's limit texts show it. */
export const mbText = (bytes) => String(Math.round((bytes / 1048576) * 10) / 10);

/** True when the file's name ends in ".zip", in any letter case. */
export const isZip = (file) => /\.zip$/i.test(String(file?.name ?? ""));

/** "{n} added", "{n} already stored" and "{n} failed: {list}" of the counts that are not zero, joined by ", ". */
export function addedText({ added, duplicates, failed }) {
  const parts = [];
  if (added) parts.push(L("files.added_count", { n: added }));
  if (duplicates) parts.push(L("files.already_count", { n: duplicates }));
  if (failed?.length) parts.push(L("files.failed_count", { n: failed.length, list: failed.join("; ") }));
  return parts.join(", ");
}

/**
 * Stores a zip into `folder` (null: the root) through `send(command, bytes, headers)` and answers the zip's
 * report. A zip above 1024 MiB is refused without being read.
 */
export async function storeZipWith(send, file, folder) {
  if (file.size > ZIP_LIMIT) throw L("files.too_large", { mb: mbText(ZIP_LIMIT) });
  const headers = { "x-name": encodeURIComponent(file.name) };
  if (folder !== null && folder !== undefined) headers["x-folder"] = String(folder);
  return send("vfile_drop_zip", new Uint8Array(await file.arrayBuffer()), headers);
}
