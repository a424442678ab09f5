// Dragging and dropping on the page: files dropped on the message box are attached (documents as text,
// pictures and spreadsheets after storing them) or stored; files dropped anywhere else are refused, so the
// web view never opens or navigates to a dropped file. Also the pasting of pictures into the box.
import { callBytes } from "../core/api.js";
import { form, input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { autosize } from "../core/util.js";
import { isZip, mbText } from "../commands/file-adding.js";
import { flash, setCaption, whileLoading } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import {
  attach,
  attachImage,
  attachSheet,
  attachStoredImage,
  CHIP_TYPE,
  draggingAttachable,
  isPicture,
  isStored,
  reasonText,
  reportFailed,
  tabular,
  uploadCap,
} from "./attachments.js";

// The files area (its limits, zip storing and naming cards) is loaded at the first drop.
const filesArea = () => import("../commands/files.js");

const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes("Files");
const hasChip = (e) => [...(e.dataTransfer?.types || [])].includes(CHIP_TYPE);
const inForm = (e) => e.target instanceof Node && form.contains(e.target);

let depth = 0;

function refuse(e) {
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
}

function leave() {
  depth = 0;
  form.classList.remove("file-over");
}

for (const type of ["dragenter", "dragover", "drop"]) {
  window.addEventListener(type, (e) => {
    if (hasFiles(e) && !inForm(e)) refuse(e);
  });
}

form.addEventListener("dragenter", (e) => {
  if (hasChip(e)) return e.preventDefault();
  if (!hasFiles(e)) return;
  e.preventDefault();
  depth++;
  form.classList.add("file-over");
  form.dataset.dropLabel = L(draggingAttachable(e) ? "docs.drop_here" : "files.drop_here");
});

form.addEventListener("dragover", (e) => {
  if (!hasFiles(e) && !hasChip(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "copy";
});

form.addEventListener("dragleave", (e) => {
  if (!hasFiles(e)) return;
  depth--;
  if (depth <= 0) leave();
});

form.addEventListener("drop", (e) => {
  if (hasChip(e)) {
    e.preventDefault();
    const name = e.dataTransfer.getData(CHIP_TYPE);
    const text = input.value;
    input.value = text && !/\s$/.test(text) ? `${text} ${name}` : text + name;
    autosize();
    input.focus();
    return;
  }
  if (!hasFiles(e)) return;
  e.preventDefault();
  leave();
  handleDrop([...e.dataTransfer.files]).catch((err) => flash(errText(err), true));
});

/** Stores dropped files one by one; answers the counts, failures and the stored records with their files. */
async function store(files, failedBefore) {
  const report = { added: 0, duplicates: 0, skipped: 0, failed: [...failedBefore], stored: [] };
  if (!files.length) return report;
  const { storeZip, uploadLimit } = await filesArea();
  const limit = await uploadLimit();
  for (const f of files) {
    try {
      if (isZip(f)) {
        const zip = await storeZip(f, null);
        report.added += Number(zip?.added) || 0;
        report.duplicates += Number(zip?.duplicates) || 0;
        report.skipped += Number(zip?.skipped) || 0;
        for (const why of zip?.failed || []) report.failed.push(`${f.name}/${why}`);
        continue;
      }
      const cap = uploadCap(f, limit);
      if (f.size > cap) throw L("files.too_large", { mb: mbText(cap) });
      const bytes = new Uint8Array(await f.arrayBuffer());
      const answer = await callBytes("vfile_drop", bytes, {
        "x-name": encodeURIComponent(f.name),
        "x-modified": f.lastModified ? String(f.lastModified) : "",
      });
      const record = { ...answer.file, added: !!answer.added };
      if (answer.added) report.added++;
      else report.duplicates++;
      report.stored.push({ record, dropped: f });
    } catch (e) {
      report.failed.push(`${f.name}: ${errText(e)}`);
    }
  }
  return report;
}

function summary(report, addedText) {
  const parts = [addedText(report)].filter(Boolean);
  if (report.skipped) parts.push(L("files.skipped", { n: report.skipped }));
  return parts.join(", ") || L("files.nothing_added");
}

/** Handles files dropped on the message box, for the front task. */
export async function handleDrop(files) {
  const t = front;
  const pics = files.filter(isPicture).length;
  let said = null;
  if (!t.busy) {
    setCaption(t, { activity: L(pics > 1 ? "files.processing_images" : pics === 1 ? "files.processing_image" : "files.importing") });
    said = t.cap;
  }
  const toName = [];
  await whileLoading(t, async () => {
    const kept = files.filter((f) => isStored(f, tabular) || isZip(f));
    const { failed, others } = await attach(files.filter((f) => !kept.includes(f)));
    const toStore = [...kept, ...others];
    if (!toStore.length) {
      if (said && t.cap === said) setCaption(t);
      reportFailed(failed);
      return;
    }
    const report = await store(toStore, failed);
    const { addedText } = await filesArea();
    flash(summary(report, addedText), report.failed.length > 0, t);
    window.dispatchEvent(new Event("vq-files-dropped"));
    const refused = [];
    for (const { record, dropped } of report.stored) {
      if (tabular(record.name) || tabular(dropped.name)) {
        attachSheet(record);
      } else if (isPicture(dropped) || isPicture(record)) {
        try {
          attachStoredImage(record, record.name === dropped.name ? dropped : null);
        } catch (e) {
          refused.push(`${dropped.name}: ${reasonText(e)}`);
        }
      } else {
        toName.push(record);
      }
    }
    if (refused.length) reportFailed(refused);
  });
  // The drop's own caption goes; anything said meanwhile (the summary) stays.
  if (said && t.cap === said) setCaption(t);
  if (!toName.length) return;
  const { askName } = await filesArea();
  for (const record of toName) await askName(record);
}

input.addEventListener("paste", (e) => {
  const files = [...(e.clipboardData?.files || [])].filter((f) => f.type.startsWith("image/"));
  if (!files.length) return;
  e.preventDefault();
  (async () => {
    const failed = [];
    for (const f of files) {
      try {
        await attachImage(f, f.name || "image.png");
      } catch (err) {
        failed.push(`${f.name || "image"}: ${reasonText(err)}`);
      }
    }
    reportFailed(failed);
  })();
});
