// The /folders card: the folders of this computer that the assistant and its apps may use, by a short name.
// Adding one picks the folder with the system's chooser, then asks for its name (prefilled from the path).
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, formCard, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";

/** The name offered for a folder's path: its last segment, lower-cased, runs of other characters as "-". */
export function folderNameFromPath(path) {
  const parts = String(path || "").replace(/[\\/]+$/, "").split(/[\\/]/);
  const last = parts[parts.length - 1] || "folder";
  return last.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "");
}

function listCard(folders) {
  return showOverlay("folders", (root, close, signal) => {
    root.classList.add("folders-card");
    root.append(heading(L("folders.heading")), make("p", "card-sub", L("folders.sub")));
    const list = make("ul", "folders-list");
    const draw = (items) => {
      list.replaceChildren();
      if (!items.length) list.append(make("li", "folders-empty", L("folders.none")));
      for (const folder of items) {
        const row = make("li", "folders-row");
        const text = make("div", "folders-text");
        text.append(make("strong", "", folder.name), make("div", "folders-path", folder.path));
        const remove = button(L("folders.remove"), "folders-remove");
        remove.setAttribute("aria-label", L("folders.stop_sharing", { name: folder.name }));
        remove.addEventListener("click", async () => {
          try {
            draw(await call("remove_folder", { name: folder.name }));
          } catch (e) {
            flash(errText(e), true);
          }
        }, { signal });
        row.append(text, remove);
        list.append(row);
      }
    };
    draw(folders);
    const actions = make("div", "card-actions");
    const add = button(L("folders.add"));
    const done = button(L("common.done"), "primary");
    add.addEventListener("click", () => close("add"), { signal });
    done.addEventListener("click", () => close(null), { signal });
    actions.append(add, done);
    root.append(list, actions);
    done.focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
}

/** Opens the card; loops through adding folders until it is closed. */
export async function cmdFolders() {
  let folders;
  try {
    folders = await call("get_folders");
  } catch (e) {
    flash(errText(e), true);
    return;
  }
  for (;;) {
    if ((await listCard(folders)) !== "add") return;
    let path;
    try {
      path = await call("pick_folder");
    } catch (e) {
      flash(errText(e), true);
      continue;
    }
    if (!path) continue;
    const answer = await formCard({
      heading: L("folders.share_heading"),
      sub: path,
      note: L("folders.name_note"),
      fields: [{ name: "name", label: L("common.name"), value: folderNameFromPath(path) }],
      submitLabel: L("folders.share"),
    });
    if (answer === null) continue;
    try {
      folders = await call("add_folder", { name: answer.name, path });
    } catch (e) {
      flash(errText(e), true);
    }
  }
}

provide("/folders", cmdFolders);
