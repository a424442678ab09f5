// Speed of the page's hot paths: Markdown on 1 MB (node), and in headless Chromium colouring and painting a
// 2 MB page, a search with 10,000 matches, and the boot against the loopback test host. Prints a table of
// medians; `--quick` runs each once on smaller inputs (the CI smoke run).
import { performance } from "node:perf_hooks";
import { md } from "../js/core/md.js";
import { openBrowser, unavailable } from "../tests/page/browser.mjs";
import { startTestHost } from "../tests/page/test-host.mjs";

const quick = process.argv.includes("--quick");
const rounds = quick ? 1 : 7;
const scale = quick ? 0.1 : 1;
const rows = [];

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(name, target, fn) {
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await fn());
  rows.push({ name, median_ms: +median(times).toFixed(1), target_ms: target });
}

function markdownSample(bytes) {
  const block = "Some **bold** words, *italics* and `code` here.\nA second line.\n\n```js\nconst a = 1 < 2;\n```\n\n";
  return block.repeat(Math.ceil(bytes / block.length)).slice(0, bytes);
}

function htmlPage(bytes) {
  const chunk =
    '<div class="card" data-id="7"><p>Hello &amp; welcome</p></div>\n' +
    "<style>.card:hover { color: #fff; margin: -1.5px calc(2em); }</style>\n" +
    '<script>function f(a) { return a + 0x1F; } // note\nconst s = "text";</script>\n';
  return chunk.repeat(Math.ceil(bytes / chunk.length)).slice(0, bytes);
}

const mdSource = markdownSample(1_000_000 * scale);
await measure("md, 1 MB", 50, () => {
  const t = performance.now();
  md(mdSource);
  return performance.now() - t;
});

if (unavailable) {
  console.warn("browser benchmarks skipped:", unavailable);
} else {
  const browser = await openBrowser();
  const host = await startTestHost();
  const page = await browser.newPage();
  await page.goto(host.url + "tests/page/find-fixture.html");
  await page.waitForFunction(() => window.ready === true);

  const source = htmlPage(2_000_000 * scale);
  await measure("colour and paint, 2 MB page", 1000, () =>
    page.evaluate((text) => {
      const pre = document.getElementById("code");
      pre.textContent = text;
      const t = performance.now();
      window.tools.paintCode(pre);
      // Two frames: the second begins once the first, with the colours, has been drawn.
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t))));
    }, source),
  );

  const findText = "needle haystack needle haystack\n".repeat(6000 * scale);
  await measure("find and mark, 10,000 matches", 200, () =>
    page.evaluate(async (text) => {
      const pre = document.getElementById("code");
      pre.textContent = text;
      const finder = window.tools.makeFinder(pre, document.getElementById("scroller"));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const t = performance.now();
      finder.search("needle");
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const ms = performance.now() - t;
      finder.dispose();
      return ms;
    }, findText),
  );
  await host.close();

  await measure("boot to settled", 1000, async () => {
    const bootHost = await startTestHost();
    const p = await browser.newPage();
    const t = performance.now();
    await p.goto(bootHost.url);
    await p.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && !document.getElementById("caption").hidden);
    const ms = performance.now() - t;
    await p.close();
    await bootHost.close();
    return ms;
  });
  await browser.close();
}

console.table(rows);
