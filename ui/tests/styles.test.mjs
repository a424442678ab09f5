// The page's style sheets and theme sheets keep every appearance and motion rule where the theme controller can
// rewrite it: in a plain top-level `@media (prefers-color-scheme: …)` or `@media (prefers-reduced-motion: …)` rule,
// never in a combined condition or inside another block (forcing dark or reduced motion would miss it there).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { UI_ROOT } from "./page-globals.mjs";

/** Every `@media` rule of `css` with its condition and the depth of blocks it sits in (comments and strings skipped). */
export function mediaRules(css) {
  const rules = [];
  let depth = 0;
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (c === "/" && css[i + 1] === "*") {
      const end = css.indexOf("*/", i + 2);
      i = end < 0 ? css.length : end + 1;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== c) j += css[j] === "\\" ? 2 : 1;
      i = j;
    } else if (c === "{") depth++;
    else if (c === "}") depth--;
    else if (c === "@" && css.startsWith("@media", i)) {
      const open = css.indexOf("{", i);
      rules.push({ condition: css.slice(i + 6, open).trim(), depth, at: css.slice(0, i).split("\n").length });
      i = open - 1;
    }
  }
  return rules;
}

const PLAIN = /^\(prefers-(color-scheme: (dark|light)|reduced-motion: reduce)\)$/;

function sheets() {
  const out = [];
  for (const folder of ["css", "themes"])
    for (const name of fs.readdirSync(path.join(UI_ROOT, folder)))
      if (name.endsWith(".css")) out.push(path.join(folder, name));
  return out;
}

test("the scanner reads conditions and depth past comments and strings", () => {
  const rules = mediaRules(
    `/* @media (prefers-color-scheme: dark) { */ a { content: "{"; }\n@media (prefers-color-scheme: dark) { a { b: c; } }\n` +
      `@supports (x: y) { @media (prefers-color-scheme: dark) { } }\n@media (max-width: 860px) and (prefers-reduced-motion: reduce) { }`,
  );
  assert.deepEqual(
    rules.map((r) => [r.condition, r.depth, r.at]),
    [
      ["(prefers-color-scheme: dark)", 0, 2],
      ["(prefers-color-scheme: dark)", 1, 3],
      ["(max-width: 860px) and (prefers-reduced-motion: reduce)", 0, 4],
    ],
  );
});

test("every dark and reduced-motion rule of every sheet is plain and at the top level", () => {
  const wrong = [];
  let found = 0;
  for (const sheet of sheets()) {
    for (const rule of mediaRules(fs.readFileSync(path.join(UI_ROOT, sheet), "utf8"))) {
      if (!/prefers-(color-scheme|reduced-motion)/.test(rule.condition)) continue;
      found++;
      if (!PLAIN.test(rule.condition) || rule.depth !== 0) wrong.push(`${sheet}:${rule.at} @media ${rule.condition}`);
    }
  }
  assert.ok(found > 16, "the theme sheets' dark rules were found");
  assert.deepEqual(wrong, []);
});

// The host page's sheets in the order the cascade needs: a later sheet wins at equal specificity, so the
// tokens come first and reduced motion last.
const PAGE_SHEETS = [
  "base", "layout", "tasks", "windows", "orb", "rail", "browser", "choices", "dock", "replies", "menus", "cards",
  "signin", "card-parts", "card-lists", "card-forms", "explorer", "gallery", "ratings", "publish", "groups",
  "onboarding", "intro", "avatar", "coach", "feedback", "layouts", "chat", "motion",
];

test("the host page links its area sheets in cascade order, and every sheet is served from the program", () => {
  const html = fs.readFileSync(path.join(UI_ROOT, "index.html"), "utf8");
  const linked = [...html.matchAll(/<link rel="stylesheet" href="css\/([a-z-]+)\.css">/g)].map((m) => m[1]);
  const order = linked.filter((name) => PAGE_SHEETS.includes(name));
  assert.deepEqual(order, PAGE_SHEETS);
  for (const name of linked) assert.ok(fs.existsSync(path.join(UI_ROOT, "css", name + ".css")), name);
  const outside = [];
  for (const sheet of sheets()) {
    const css = fs.readFileSync(path.join(UI_ROOT, sheet), "utf8");
    if (/@import|url\(\s*["']?(https?:)?\/\//i.test(css)) outside.push(sheet);
  }
  assert.deepEqual(outside, []);
});
