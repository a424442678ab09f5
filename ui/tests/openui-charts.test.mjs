// The arithmetic of the OpenUI charts (ui/openui/charts.js).
import { test } from "node:test";
import assert from "node:assert/strict";
import { barSlots, formatValue, gridValues, labelEvery, niceMax, pieSlices, shortLabel } from "../openui/charts.js";

test("the value scale tops out at a round number at or above the largest value", () => {
  const cases = [[0, 1], [-5, 1], [NaN, 1], [0.3, 0.5], [1, 1], [1.2, 2], [2, 2], [2.1, 2.5], [2.6, 5], [7, 10],
    [10, 10], [11, 20], [240, 250], [251, 500], [999, 1000], [12345, 20000]];
  for (const [max, top] of cases) assert.ok(Math.abs(niceMax(max) - top) < 1e-9, `${max} gives ${niceMax(max)}`);
  assert.deepEqual(gridValues(250), [0, 62.5, 125, 187.5, 250]);
});

test("category labels: every ceil(n / 12)-th, cut after 11 characters when longer than 12", () => {
  assert.deepEqual([1, 12, 13, 24, 25, 100].map(labelEvery), [1, 1, 2, 2, 3, 9]);
  assert.equal(shortLabel("twelve chars"), "twelve chars");
  assert.equal(shortLabel("thirteen char"), "thirteen ch…");
  assert.equal(shortLabel(null), "");
});

test("values read with at most two decimals, large ones without", () => {
  const cases = [[0, "0"], [1.005, "1.01"], [2.5, "2.5"], [999.999, "1,000"], [1000, "1,000"], [12345.67, "12,346"], ["x", "0"]];
  for (const [value, text] of cases) assert.equal(formatValue(value, "en-US"), text, String(value));
});

test("bars share 70% of a slot when grouped and take 60% when stacked", () => {
  assert.deepEqual(barSlots(0, 100, 2, false), [{ x: 16, w: 33 }, { x: 51, w: 33 }]);
  assert.deepEqual(barSlots(100, 100, 3, true), [{ x: 121, w: 58 }, { x: 121, w: 58 }, { x: 121, w: 58 }]);
  assert.deepEqual(barSlots(0, 2, 4, false).map((b) => b.w), [1, 1, 1, 1]);
});

test("pie slices run clockwise from the top with rounded percentages", () => {
  const slices = pieSlices([1, 3, -2, "x"]);
  assert.deepEqual(slices.map((s) => s.percent), [25, 75, 0, 0]);
  assert.equal(slices[0].start, 0);
  assert.ok(Math.abs(slices[1].end - 2 * Math.PI) < 1e-12);
  assert.deepEqual(pieSlices([0, 0]).map((s) => s.percent), [0, 0]);
});
