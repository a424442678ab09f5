// Page screenshots against committed pictures, compared with pixelmatch (ui/package.json pins it and pngjs,
// installed into the build folder like playwright-core). BRELIN_UPDATE_SHOTS=1 writes the pictures afresh for
// review instead of comparing.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

export const UPDATE = process.env.BRELIN_UPDATE_SHOTS === "1";

// Without the npm tools the page tests skip (browser.mjs says why), so nothing here is needed then.
let PNG = null;
let pixelmatch = null;
const modules = process.env.BRELIN_UI_NPM;
if (modules) {
  try {
    ({ PNG } = createRequire(path.join(modules, "noop.js"))("pngjs"));
    ({ default: pixelmatch } = await import(pathToFileURL(path.join(modules, "pixelmatch/index.js")).href));
  } catch {
    // an older build folder: the tests that compare pictures fail with the reason below
  }
}

/**
 * How much of `shot` (a PNG) differs from the picture in `file`: the share of pixels that pixelmatch finds apart
 * beyond its colour threshold (anti-aliased edges do not count), or 1 when the sizes differ.
 */
export function differingShare(shot, file) {
  if (!PNG || !pixelmatch) throw new Error("pixelmatch and pngjs are not installed (scripts/ui-deps.sh installs them)");
  const a = PNG.sync.read(shot);
  const b = PNG.sync.read(fs.readFileSync(file));
  if (a.width !== b.width || a.height !== b.height) return 1;
  const apart = pixelmatch(a.data, b.data, null, a.width, a.height, { threshold: 0.1 });
  return apart / (a.width * a.height);
}

/** The largest difference of any channel of any pixel between two screenshots of the same size (PNGs). */
export function largestChannelGap(a, b) {
  if (!PNG) throw new Error("pngjs is not installed (scripts/ui-deps.sh installs it)");
  const [x, y] = [PNG.sync.read(a), PNG.sync.read(b)];
  if (x.width !== y.width || x.height !== y.height) return 255;
  let gap = 0;
  for (let i = 0; i < x.data.length; i++) gap = Math.max(gap, Math.abs(x.data[i] - y.data[i]));
  return gap;
}

/** The colour of the pixel at `x`, `y` of a screenshot (a PNG), as [red, green, blue]. */
export function colourAt(shot, x, y) {
  if (!PNG) throw new Error("pngjs is not installed (scripts/ui-deps.sh installs it)");
  const png = PNG.sync.read(shot);
  const i = (png.width * Math.round(y) + Math.round(x)) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

/**
 * Compares `shot` with the committed `file` (or writes it when updating); answers a line describing the drift when
 * more than `tolerance` of the pixels differ, or "" when the picture matches.
 */
export function checkPicture(shot, file, tolerance = 0.005) {
  if (UPDATE) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, shot);
    return "";
  }
  if (!fs.existsSync(file)) return `${path.basename(file)}: no committed picture`;
  const share = differingShare(shot, file);
  return share > tolerance ? `${path.basename(file)}: ${(share * 100).toFixed(2)}% of the pixels differ` : "";
}

/**
 * A screenshot of a page that has stopped changing: shots are taken until two in a row are the same (at most
 * ten), as a style sheet or a card may still be settling when the condition a test waited for first holds.
 */
export async function settledShot(page, options) {
  let last = await page.screenshot(options);
  for (let i = 0; i < 10; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const next = await page.screenshot(options);
    if (next.equals(last)) return next;
    last = next;
  }
  return last;
}
