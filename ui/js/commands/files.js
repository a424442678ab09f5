// The naming card of a dropped file: what it was stored as, and a chance to rename it (or, for a file this
// drop added, not to keep it); the shared routines of adding files, with the page's command call.
import { call, callBytes } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { formCard } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { storeZipWith } from "./file-adding.js";

export { addedText, isZip } from "./file-adding.js";

/** Stores a dropped zip into `folder` (null: the root); answers its report of added, duplicate, skipped and failed. */
export const storeZip = (file, folder) => storeZipWith(callBytes, file, folder);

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
      const tags = Array.isArray(file.tags) ? file.tags.join(", ") : String(file.tags || "");
      await call("vfile_update", { id: file.id, name, description: file.description || "", tags });
    }
    window.dispatchEvent(new Event("vq-files-dropped"));
  } catch (e) {
    flash(errText(e), true);
  }
}
