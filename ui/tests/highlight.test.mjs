import { test } from "node:test";
import assert from "node:assert/strict";
import { highlightCss, highlightHtml, highlightJs } from "../js/core/highlight.js";

// The coloured runs of an HTML result as [kind, text] pairs, entities decoded, plain text left out.
function runs(html) {
  const decode = (s) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
  return [...html.matchAll(/<span class="hl-(\w+)">([^<]*)<\/span>/g)].map((m) => [m[1], decode(m[2])]);
}

test("JavaScript: comments, strings, numbers, keywords, literals and calls", () => {
  const src = 'const a = 0x1F + 1_000.5e-3n; // note\nif (x) return foo ("s\\"q", `t\n${y}`, null) /* c */';
  assert.deepEqual(runs(highlightJs(src)), [
    ["keyword", "const"],
    ["number", "0x1F"],
    ["number", "1_000.5e-3n"],
    ["comment", "// note"],
    ["keyword", "if"],
    ["keyword", "return"],
    ["fn", "foo"],
    ["string", '"s\\"q"'],
    ["string", "`t\n${y}`"],
    ["literal", "null"],
    ["comment", "/* c */"],
  ]);
});

test("JavaScript: an unclosed string or comment leaves its mark plain and colours what follows", () => {
  assert.deepEqual(runs(highlightJs('"open\nlet x = 1')), [["keyword", "let"], ["number", "1"]]);
  assert.deepEqual(runs(highlightJs("/* open\nnew Foo()")), [["keyword", "new"], ["fn", "Foo"]]);
  assert.deepEqual(runs(highlightJs("x1 = a2")), [], "digits inside names are no numbers");
});

test("CSS: at-rules, declarations and values; a selector with a pseudo-class stays plain", () => {
  const src = '@media screen { a:hover{color:#fff !important; margin: -1.5px calc(2em) "x"} }';
  assert.deepEqual(runs(highlightCss(src)), [
    ["keyword", "@media"],
    ["attr", "color"],
    ["number", "#fff"],
    ["keyword", "!important"],
    ["attr", "margin"],
    ["number", "-1.5px"],
    ["fn", "calc"],
    ["number", "2em"],
    ["string", '"x"'],
  ]);
  assert.ok(highlightCss("a:hover{}").startsWith("a:hover{"), "a:hover is no declaration");
});

test("HTML: tags in parts, comments, doctypes; escaping only &, < and >", () => {
  const html = highlightHtml('<!DOCTYPE html><!-- hi --><a href="x" data-k=\'v\' hidden>&"</a><br/>< b');
  assert.deepEqual(runs(html), [
    ["meta", "<!DOCTYPE html>"],
    ["comment", "<!-- hi -->"],
    ["punct", "<"],
    ["tag", "a"],
    ["attr", "href"],
    ["string", '"x"'],
    ["attr", "data-k"],
    ["string", "'v'"],
    ["attr", "hidden"],
    ["punct", ">"],
    ["punct", "</"],
    ["tag", "a"],
    ["punct", ">"],
    ["punct", "<"],
    ["tag", "br"],
    ["punct", "/>"],
  ]);
  assert.ok(html.includes('&amp;"'), "quotes are not escaped in element content");
  assert.ok(html.endsWith("&lt; b"), "a < that begins no tag stays plain");
});

test("HTML: script types decide how their text is coloured", () => {
  const kinds = (src) => runs(highlightHtml(src)).map(([k]) => k);
  const inside = (src) => kinds(src).filter((k) => !["punct", "tag", "attr", "string"].includes(k));
  assert.deepEqual(inside("<script>let a</script>"), ["keyword"]);
  assert.deepEqual(inside('<script type="module">let a</script>'), ["keyword"]);
  assert.deepEqual(inside("<SCRIPT type=text/babel>let a</SCRIPT >"), ["keyword"]);
  assert.deepEqual(inside('<script type="application/json">{"let": 1}</script>'), []);
  assert.deepEqual(inside("<style>p{color:red}</style><p>let</p>"), []);
  assert.deepEqual(runs(highlightHtml("<style>p{color:red}</style>")).find(([k]) => k === "attr"), ["attr", "color"]);
  // An unclosed script colours the rest of the page as JavaScript.
  assert.deepEqual(inside("<script>let a\n<p>if</p>"), ["keyword", "keyword"]);
});

test("colouring never fails and keeps every character", () => {
  const strip = (html) => html.replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
  const pieces = ["<", ">", "<a", "</", "<script>", "</script>", "<style>", "'", '"', "`", "/*", "*/", "//", "\n", "x", "=", "1", "!", "<!--", "-->"];
  let seed = 7;
  for (let i = 0; i < 2000; i++) {
    let src = "";
    for (let j = 0; j < 30; j++) {
      seed = (seed * 16807) % 2147483647;
      src += pieces[seed % pieces.length];
    }
    assert.equal(strip(highlightHtml(src)), src);
  }
});
