// Small icons of files and folders, for the attachment chips and the command button's panel.
import { esc } from "../core/util.js";

const BY_EXT = new Map();
for (const [exts, colour, label] of [
  [["doc", "docx", "odt", "rtf"], "#2b579a", "W"],
  [["pdf"], "#e5252a", "PDF"],
  [["xls", "xlsx", "xlsm", "ods"], "#217346", "X"],
  [["csv"], "#217346", "CSV"],
  [["ppt", "pptx"], "#d24726", "P"],
  [["txt"], "#6b7280", "TXT"],
  [["md"], "#6b7280", "MD"],
  [["json"], "#b7791f", "JSON"],
  [["html"], "#e44d26", "HTML"],
  [["zip"], "#8b6b2f", "ZIP"],
])
  for (const ext of exts) BY_EXT.set(ext, [colour, label]);

const BY_KIND = { image: ["#0f9d9a", "IMG"], audio: ["#8e44ad", "AUD"], video: ["#c0392b", "VID"], archive: ["#8b6b2f", "ZIP"] };

/** The colour and label of a file's icon, by its extension, else by its stored category. */
export function iconStyle(name, kind = "") {
  const m = /\.([^./\\]+)$/.exec(String(name));
  const ext = m ? m[1].toLowerCase() : "";
  return BY_EXT.get(ext) || BY_KIND[kind] || ["#6b7280", ext.slice(0, 4).toUpperCase()];
}

/** A 24×24 SVG icon for a file name (hidden from assistive technology; the label is text, never markup). */
export function fileIcon(name, kind = "") {
  const [colour, label] = iconStyle(name, kind);
  const one = [...label].length === 1;
  const size = one ? 11 : label.length === 4 ? 5.2 : 6.5;
  return (
    `<svg class="file-icon" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">` +
    `<path d="M5 2h9l5 5v15H5z" fill="${colour}"/><path d="M14 2v5h5z" fill="#fff" opacity="0.4"/>` +
    (label
      ? `<text x="12" y="${one ? 19 : 18.5}" text-anchor="middle" fill="#fff" font-weight="700" ` +
        `font-family="system-ui, sans-serif" font-size="${size}">${esc(label)}</text>`
      : "") +
    `</svg>`
  );
}

/** A yellow folder icon; `open` tilts its front flap. */
export function folderIcon(open = false) {
  const front = open
    ? "M4.2 10h18.3l-2.3 8.3a2.4 2.4 0 0 1-2.3 1.7H4.4A2.4 2.4 0 0 1 2 17.6V12z"
    : "M2 9.2h20v8.3a2.5 2.5 0 0 1-2.5 2.5h-15A2.5 2.5 0 0 1 2 17.5z";
  return (
    `<svg class="folder-icon" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">` +
    `<path d="M2 6.5A2.5 2.5 0 0 1 4.5 4h4.6l2.2 2.2h8.2A2.5 2.5 0 0 1 22 8.7V10H2z" fill="#d99a1e"/>` +
    `<path d="${front}" fill="#f6c343"/></svg>`
  );
}
