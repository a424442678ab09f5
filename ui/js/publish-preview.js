// The page as a visitor of its web copy would see it: the publish dialog shows the preview page in a frame
// and answers the app's calls here the way the web copy answers them, from the pictures that travel with the
// page. Saved data starts empty and lives as long as the preview; everything else a web page cannot do is
// refused and counted, so the dialog can say how much of the app will not work on the web.
import { L } from "./core/i18n.js";
import { widgetSrc } from "./core/widget-src.js";
import { FRAME_ALLOW, FRAME_SANDBOX } from "./widgets/frames.js";
import { watchPreview } from "./widgets/bridge.js";

const strip = ({ data, ...description }) => description;
const dataAddress = (item) => `data:${item.mime || "application/octet-stream"};base64,${item.data || ""}`;
const text = (value) => (value === undefined || value === null ? "" : String(value));

/** The bytes of Base64 `data` as text (UTF-8, bad sequences replaced). */
function decodeText(data) {
  const binary = atob(data || "");
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

const sameId = (a, b) => a !== undefined && a !== null && String(a) === String(b);

/**
 * The answers of a preview page, from a `publish_preview` answer ({ files, folders, fetched }): `answer` is
 * the frame relay's answering function, `refused()` how many calls were refused so far; `onRefused` runs
 * after each refusal with the method's name.
 */
export function previewAnswers(preview, { onRefused = () => {} } = {}) {
  const files = Array.isArray(preview.files) ? preview.files : [];
  const folders = Array.isArray(preview.folders) ? preview.folders : [];
  const fetched = Array.isArray(preview.fetched) ? preview.fetched : [];
  const saved = new Map();
  let refusedCount = 0;

  const refuse = (method) => {
    refusedCount++;
    onRefused(method);
    throw L("publish.preview_refused");
  };
  const storedFile = (id) => files.find((f) => sameId(f.id, id)) || null;
  const folderFile = (folder, path) => folders.find((f) => f.folder === text(folder) && f.path === text(path)) || null;
  const missing = () => {
    throw L("publish.preview_missing");
  };

  function answer(_frame, _info, method, args) {
    switch (method) {
      case "storage_get": {
        const key = text(args.key);
        return saved.has(key) ? JSON.parse(saved.get(key)) : null;
      }
      case "storage_set": {
        const key = text(args.key);
        if (args.value === null || args.value === undefined) saved.delete(key);
        else saved.set(key, JSON.stringify(args.value));
        return null;
      }
      case "vfile_list": {
        const mime = text(args.mime);
        const query = text(args.query).toLowerCase();
        let list = files.filter((f) => (!mime || text(f.mime).startsWith(mime)) && (!query || text(f.name).toLowerCase().includes(query)));
        if (Number.isInteger(args.limit) && args.limit >= 0) list = list.slice(0, args.limit);
        return { count: list.length, files: list.map(strip) };
      }
      case "vfile_info": {
        const file = storedFile(args.id) || missing();
        return { file: strip(file) };
      }
      case "vfile_read": {
        const file = storedFile(args.id) || missing();
        return { content: args.encoding === "base64" ? file.data || "" : decodeText(file.data), file: strip(file) };
      }
      case "vfile_url":
        return dataAddress(storedFile(args.id) || missing());
      case "folder_read": {
        const file = folderFile(args.folder, args.path) || missing();
        return {
          content: args.encoding === "base64" ? file.data || "" : decodeText(file.data),
          folder: file.folder,
          mime: file.mime,
          path: file.path,
          size: file.size,
        };
      }
      case "folder_url":
        return dataAddress(folderFile(args.folder, args.path) || missing());
      case "http_request": {
        const method = text(args.method || "GET").toUpperCase();
        const picture = method === "GET" ? fetched.find((f) => f.url === text(args.url)) : null;
        if (!picture) return refuse("http_request");
        return {
          body: args.encoding === "base64" ? picture.data || "" : decodeText(picture.data),
          headers: { "content-type": picture.mime },
          status: 200,
        };
      }
      default:
        return refuse(method);
    }
  }
  return { answer, refused: () => refusedCount };
}

/**
 * A sandboxed frame showing preview page `id` with its calls answered from `preview`; answers { frame, host,
 * stop } (`stop` ends the watch when the frame goes).
 */
export function previewFrame(id, preview, { title = "", onRefused } = {}) {
  const frame = document.createElement("iframe");
  frame.className = "publish-preview-frame";
  frame.setAttribute("sandbox", FRAME_SANDBOX);
  frame.setAttribute("allow", FRAME_ALLOW);
  frame.title = title || L("publish.preview_title");
  frame.dataset.page = id;
  frame.src = widgetSrc(id);
  const host = previewAnswers(preview, { onRefused });
  const stop = watchPreview(frame, { page: id, answer: host.answer, space: "publish-preview-" + id });
  return { frame, host, stop };
}
