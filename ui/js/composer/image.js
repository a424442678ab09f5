// Pictures for the model: decoded in the page, scaled to at most 1568 pixels on the longer side, drawn on
// white (JPEG has no transparency) and re-encoded as JPEG at 0.85, which also drops the picture's metadata.
export const MAX_SIDE = 1568;
export const QUALITY = 0.85;

/** The canvas size for a picture of `width` × `height`. */
export function scaledSize(width, height) {
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

function unreadable() {
  const e = new Error("unreadable");
  e.code = "unreadable";
  return e;
}

/** A picture (blob or file) as { media_type: "image/jpeg", data: Base64 }; fails with "unreadable". */
export async function scaleImage(blob) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob);
  } catch {
    throw unreadable();
  }
  try {
    const [w, h] = scaledSize(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(bitmap, 0, 0, w, h);
    const jpeg = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", QUALITY));
    if (!jpeg) throw unreadable();
    const url = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(unreadable());
      reader.readAsDataURL(jpeg);
    });
    return { media_type: "image/jpeg", data: url.slice(url.indexOf(",") + 1) };
  } finally {
    bitmap.close();
  }
}
