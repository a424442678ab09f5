// The arithmetic of the OpenUI charts: the value scale, which category labels show and how values read.
// Pure; no DOM.

/** The top of the value scale: the smallest of 1, 2, 2.5, 5 and 10 times the power of ten at or below `max`
 * that is at least `max`; 1 when `max` is 0 or less. */
export function niceMax(max) {
  if (!(max > 0) || !Number.isFinite(max)) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(max)));
  for (const step of [1, 2, 2.5, 5, 10]) {
    if (step * power >= max * (1 - 1e-12)) return step * power;
  }
  return 10 * power;
}

/** Every how many-th category label shows under the plot, for `n` labels. */
export const labelEvery = (n) => Math.max(1, Math.ceil(n / 12));

/** A category label cut to 11 characters and "…" when longer than 12. */
export const shortLabel = (text) => {
  const chars = Array.from(String(text ?? ""));
  return chars.length > 12 ? chars.slice(0, 11).join("") + "…" : chars.join("");
};

/** A value as the axis and tooltips write it: 1000 and more without decimals, others with at most two. */
export function formatValue(value, locale) {
  const n = Number(value) || 0;
  if (Math.abs(n) >= 1000) return n.toLocaleString(locale, { maximumFractionDigits: 0 });
  return n.toLocaleString(locale, { maximumFractionDigits: 2 });
}

/** The five grid values (0, 25, 50, 75 and 100 percent of the scale). */
export const gridValues = (top) => [0, 0.25, 0.5, 0.75, 1].map((f) => f * top);

/** Bars of one category: their x and width in a slot of `width` starting at `x`, for `count` series. */
export function barSlots(x, width, count, stacked) {
  if (stacked) {
    const w = Math.max(1, width * 0.6 - 2);
    return Array.from({ length: count }, () => ({ x: x + width * 0.2 + 1, w }));
  }
  const slot = (width * 0.7) / Math.max(1, count);
  return Array.from({ length: count }, (_, i) => ({ x: x + width * 0.15 + i * slot + 1, w: Math.max(1, slot - 2) }));
}

/** Pie slices from the top, clockwise: start and end angles in radians and the rounded percentage. */
export function pieSlices(values) {
  const clean = values.map((v) => Math.max(0, Number(v) || 0));
  const total = clean.reduce((a, b) => a + b, 0);
  let angle = 0;
  return clean.map((v) => {
    const share = total > 0 ? v / total : 0;
    const slice = { start: angle, end: angle + share * 2 * Math.PI, percent: Math.round(share * 100), value: v };
    angle = slice.end;
    return slice;
  });
}
