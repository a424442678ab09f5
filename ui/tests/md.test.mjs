import { test } from "node:test";
import assert from "node:assert/strict";
import { esc, md, mdStableEnd } from "../js/core/md.js";

test("esc writes the five characters as entities", () => {
  assert.equal(esc(`<a href="x">Tom & 'Jerry'</a>`), "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  assert.equal(esc(42), "42");
});

const cases = [
  ["two paragraphs and a line break", "one\ntwo\n\nthree", "<p>one<br>two</p><p>three</p>"],
  ["a blank-looking line does not split", "one\n  \ntwo", "<p>one<br>  <br>two</p>"],
  ["carriage returns do not split", "one\r\n\r\ntwo", "<p>one\r<br>\r<br>two</p>"],
  ["fence with a language line", "see\n```html\n<b>x</b>\n```\nafter", "<p>see</p><pre><code>&lt;b&gt;x&lt;/b&gt;\n</code></pre><p>after</p>"],
  ["unclosed fence runs to the end", "a\n```\ncode *x*", "<p>a</p><pre><code>code *x*</code></pre>"],
  ["fence pair on one line keeps everything", "```inline```", "<pre><code>inline</code></pre>"],
  ["bold, italics and code", "**b** and *i* and `c`", "<p><strong>b</strong> and <em>i</em> and <code>c</code></p>"],
  ["emphasis acts inside code spans", "`**x**`", "<p><code><strong>x</strong></code></p>"],
  ["spaced asterisks stay plain", "2 * 3 * 4", "<p>2 * 3 * 4</p>"],
  ["other Markdown stays literal", "# Title\n- item\n[link](http://x)", "<p># Title<br>- item<br>[link](http://x)</p>"],
  ["HTML arrives as text", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
  ["empty and missing sources", "", ""],
];

for (const [name, source, html] of cases) {
  test(`md: ${name}`, () => assert.equal(md(source), html));
}

test("md of null is empty", () => assert.equal(md(null), ""));

// Whatever the source, the output holds only the six tags, and no other "<" at all.
test("md fuzz: only p, br, pre, code, strong and em", () => {
  const alphabet = ["<", ">", "&", '"', "'", "*", "**", "`", "```", "\n", "\n\n", " ", "a", "b", "<script>", "</p>", "<img src=x onerror=1>", "&lt;", "\r"];
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let i = 0; i < 3000; i++) {
    let source = "";
    for (let j = rand(40); j >= 0; j--) source += alphabet[rand(alphabet.length)];
    const html = md(source);
    const stripped = html.replace(/<\/?(?:p|br|pre|code|strong|em)>/g, "");
    assert.ok(!stripped.includes("<") && !stripped.includes(">"), `unexpected markup for ${JSON.stringify(source)}: ${html}`);
  }
});

// A streamed answer renders the part before mdStableEnd once and the rest again at each frame: at every length
// of the stream, the pieces it has joined must be md of the whole text so far.
const streams = [
  ["paragraphs", "one\ntwo\n\nthree **bold**\n\n\nfour *it*\n\nfive"],
  ["fenced code with blank lines inside", "see\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nafter\n\nend"],
  ["an unclosed fence", "a\n\n```\ncode\n\nmore code\n\n"],
  ["fences back to back and four backticks", "x\n\n````\n\n```y\n\n``\n\n```\n\nz"],
  ["blank lines only", "\n\n\n\n\na\n\n\n"],
  ["a code span across a break", "`a\n\nb` c\n\nd"],
];

for (const [name, text] of streams) {
  test(`mdStableEnd: the pieces of a stream of ${name} join to md of the whole at every length`, () => {
    let done = 0;
    let stable = "";
    for (let length = 0; length <= text.length; length++) {
      const sofar = text.slice(0, length);
      const end = mdStableEnd(sofar, done);
      assert.ok(end >= done && end <= length, `end ${end} at ${length}`);
      stable += md(sofar.slice(done, end));
      done = end;
      assert.equal(stable + md(sofar.slice(end)), md(sofar), `at length ${length}`);
      assert.equal(mdStableEnd(sofar), end, `from the start at length ${length}`);
    }
  });
}

test("mdStableEnd: a stream cut after its last break outside code", () => {
  assert.equal(mdStableEnd("a\n\nb"), 3);
  assert.equal(mdStableEnd("a\n\n```\nx\n\ny"), 3);
  assert.equal(mdStableEnd("a\n\n```\nx\n\n```\n\ny"), 15);
  assert.equal(mdStableEnd("no break"), 0);
});
