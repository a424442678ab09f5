// Speed of the page's hot paths: Markdown on 1 MB and the app pages' speech detector (node), and in headless
// Chromium the privacy placeholder script over 10,000 text nodes, an OpenUI Table of 500 rows, colouring and painting a 2 MB page, a search with 10,000 matches, the Speech card with 60 rows, the
// stored-files explorer drawing 1,000 items, and the boot against the loopback test host. Prints a table of medians; `--quick` runs each once on smaller
// inputs (the CI smoke run).
import { performance } from "node:perf_hooks";
import { md } from "../js/core/md.js";
import { putThumb, readThumbs, saveThumbs } from "../js/commands/thumb-cache.js";
import { openBrowser, unavailable } from "../tests/page/browser.mjs";
import { startTestHost } from "../tests/page/test-host.mjs";
import { readyStatus, turnCommands } from "../tests/page/stage-kit.mjs";
import { openApp, openUiPage, startHolder } from "../tests/page/app-frame-kit.mjs";
import fs from "node:fs";
import vm from "node:vm";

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

// The speech detector of app pages, per block of 2048 samples at 16 kHz (speech and quiet in turn).
{
  const context = { btoa, Float32Array, Uint8Array, Math, String, Number, Object, Set, Array };
  vm.runInNewContext(fs.readFileSync(new URL("../frame/pure.js", import.meta.url), "utf8"), context);
  const blocks = Array.from({ length: 64 }, (_, b) => Float32Array.from({ length: 2048 }, (_, i) =>
    (b % 16 < 10 ? 0.3 : 0.001) * Math.sin((2 * Math.PI * 220 * (b * 2048 + i)) / 16000)));
  const count = quick ? 2000 : 50000;
  // Per 1,000 blocks, so that the target of 0.1 ms a block reads as 100 ms.
  await measure("speech detector, 1,000 blocks of 2048 samples", 100, () => {
    const detector = context.__brelinPure.makeDetector(() => {}, () => ({ continuous: true }));
    const t = performance.now();
    for (let i = 0; i < count; i++) detector.feed(blocks[i % blocks.length]);
    return ((performance.now() - t) / count) * 1000;
  });
}


// Saving the gallery's picture cache of 200 pictures of 50 KB into a storage that refuses more than 5 MB, as
// the page's storage does: the halvings it takes and the time.
{
  const quota = 5 * 1024 * 1024;
  const picture = "data:image/webp;base64," + "A".repeat(50 * 1024);
  let halvings = 0;
  await measure("picture cache: save 200 × 50 KB under 5 MB", 100, () => {
    const items = new Map();
    const storage = {
      getItem: (k) => items.get(k) ?? null,
      setItem(k, v) {
        if (k.length + v.length > quota) throw new Error("QuotaExceededError");
        items.set(k, v);
      },
    };
    const cache = readThumbs(storage);
    for (let i = 0; i < 200; i++) putThumb(cache, `owner/${i}`, String(i), picture);
    const t = performance.now();
    halvings = saveThumbs(storage, cache);
    return performance.now() - t;
  });
  rows.push({ name: "picture cache: halvings (at most 8)", median_ms: halvings, target_ms: 8 });
}


// Appending a page of 40 gallery tiles: the gallery opens with 40 apps, the list is scrolled to its end and
// the next 40 come; the script time of building and appending them.
async function galleryBench(browser) {
  const app = (i) => ({ id: i, title: `App ${i}`, prompt: `make app ${i} → more`, description: i % 3 ? "A useful little app" : null,
    category: "tools", owner: "o1", owner_name: "Bo", updated: Date.now() / 1000 - i * 3600, rating: (i % 50) / 10, ratings: i % 7,
    thumb: null, thumb_rev: null, mine: false });
  const pageOf = (from, next) => ({ apps: Array.from({ length: 40 }, (_, i) => app(from + i)), total: 4000, all: 4000, mine: 0,
    designs: [], next, ratings: true, can_report: true });
  const host = await startTestHost({
    status: readyStatus({ storage: "api" }),
    commands: turnCommands({
      terms_state: () => ({ agreed: true }),
      list_categories: () => ["tools"],
      list_public_apps: (args) => (args.query.cursor ? pageOf(Number(args.query.cursor), null) : pageOf(0, "40")),
    }),
  });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
  await measure("gallery: append a page of 40 tiles (script)", 16, async () => {
    return page.evaluate(async () => {
      const { cmdDiscover, galleryTiming } = await import("/js/commands/discover.js");
      cmdDiscover();
      const until = async (fn) => {
        while (!fn()) await new Promise((r) => setTimeout(r, 10));
      };
      await until(() => document.querySelectorAll("#card .gallery-tile").length === 40);
      const list = document.querySelector("#card .discover-list");
      list.scrollTop = list.scrollHeight;
      await until(() => document.querySelectorAll("#card .gallery-tile").length === 80);
      const ms = galleryTiming.appendMs;
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await until(() => document.getElementById("overlay").hidden);
      return ms;
    });
  });
  await page.close();
  await host.close();
}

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
  // The theme controller runs first in the head, before anything is painted: its own time on a stored custom
  // theme, twenty custom themes, art changes and forced dark (run again on the loaded page as the head runs it).
  await measure("theme.js before the first paint", 5, async () => {
    const bootHost = await startTestHost();
    const p = await browser.newPage();
    await p.addInitScript(() => {
      const t = { name: "Bench", light: {}, dark: {}, font: "sans-serif", display_font: "serif", mono_font: "monospace", radius: 8, shadow: "soft" };
      for (const k of ["bg", "surface", "surface_2", "fg", "muted", "border", "accent", "accent_fg", "danger"]) t.light[k] = t.dark[k] = "#123456";
      localStorage.setItem("moxalt-custom-themes", JSON.stringify(Array.from({ length: 20 }, (_, i) => ({ ...t, id: "custom-bench-" + i }))));
      localStorage.setItem("moxalt-art", JSON.stringify({ sumi: { scale: 1.2, corner: "top-left" } }));
      localStorage.setItem("moxalt-theme", "custom-bench-3");
      localStorage.setItem("moxalt-mode", "dark");
    });
    await p.goto(bootHost.url);
    const ms = await p.evaluate(async () => {
      const text = await (await fetch("theme.js")).text();
      const run = new Function(text);
      const start = performance.now();
      run();
      return performance.now() - start;
    });
    await p.close();
    await bootHost.close();
    return ms;
  });
  await revealBench(browser);
  await openUiBench(browser);
  await streamBench(browser);
  await switchBench(browser);
  await composerBench(browser);
  await speechCardBench(browser);
  await confettiBench(browser);
  await orbBench(browser);
  await galleryBench(browser);
  await explorerBench(browser);
  await languageBench(browser);
  await browser.close();
}

// The privacy placeholder script of app pages over 10,000 text nodes, one in ten with a known placeholder:
// from the script's start to the whole document swapped.
async function revealBench(browser) {
  const reveal = fs.readFileSync(new URL("../frame/reveal.js", import.meta.url), "utf8");
  const count = Math.round(10_000 * scale);
  const values = { "[name-0a1b2c3d]": "Ana Silva" };
  const body = Array.from({ length: count }, (_, i) => `<p>row ${i} ${i % 10 ? "paid" : "[name-0a1b2c3d]"}</p>`).join("");
  const page = await browser.newPage();
  await measure("placeholder script, 10,000 text nodes", 50, async () => {
    await page.setContent(`<!doctype html><html><head></head><body>${body}</body></html>`);
    return page.evaluate(([script, map]) => {
      window.__vqReveal = map;
      const t = performance.now();
      new Function(script)();
      return performance.now() - t;
    }, [reveal, values]);
  });
  await page.close();
}

// One frame of the thinking orb (440 × 440 at a device pixel ratio of 2) and of the intro's orb of 110 strands
// (over a 1280 × 800 window), each flushed to pixels, in software rendering.
async function orbBench(browser) {
  const host = await startTestHost({ status: readyStatus() });
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 2, mobile: false });
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && typeof window.vqFire?.draw === "function");
  const result = await page.evaluate(async () => {
    const medianFrame = (draw) => {
      const times = [];
      for (let i = 0; i < 60; i++) {
        const start = performance.now();
        draw(1 + i / 60);
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return times[30];
    };
    const canvas = (w, h) => {
      const c = document.createElement("canvas");
      c.width = w * 2;
      c.height = h * 2;
      const ctx = c.getContext("2d");
      ctx.setTransform(2, 0, 0, 2, 0, 0);
      return ctx;
    };
    const fire = canvas(440, 440);
    const orb = medianFrame((t) => {
      window.vqFire.draw(fire, t);
      fire.getImageData(0, 0, 1, 1);
    });
    const { drawOrb } = await import("/js/intro-orb.js");
    const stage = canvas(1280, 800);
    const state = { x: 640, y: 400, R: 160, band: 0.3, scatter: 0.1, alpha: 1, color: [18, 18, 18] };
    const intro = medianFrame((t) => {
      stage.clearRect(0, 0, 1280, 800);
      drawOrb(stage, state, t);
      stage.getImageData(0, 0, 1, 1);
    });
    return { orb, intro };
  });
  rows.push({ name: "thinking orb at ratio 2: one frame", median_ms: +result.orb.toFixed(2), target_ms: 4 });
  rows.push({ name: "intro orb, 110 strands at ratio 2: one frame", median_ms: +result.intro.toFixed(2), target_ms: 4 });
  await page.close();
  await host.close();
}

// The launch-ceremony page's confetti: one frame (moving and drawing) of its finale's burst of 220 pieces at a
// device pixel ratio of 2, in software rendering.
async function confettiBench(browser) {
  const host = await startTestHost();
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 2, mobile: false });
  await page.goto(host.url + "brand/launch-ceremony.html");
  await page.waitForFunction(() => !!window.brelinCeremony);
  const times = await page.evaluate(() => {
    const c = window.brelinCeremony;
    const frames = [];
    for (let round = 0; round < 5; round++) {
      c.clearConfetti();
      c.burst(innerWidth / 2, innerHeight * 0.4, 220, 1.3);
      for (let i = 0; i < 60; i++) {
        const start = performance.now();
        c.stepConfetti();
        c.paintConfetti();
        frames.push(performance.now() - start);
      }
    }
    c.clearConfetti();
    return frames;
  });
  rows.push({ name: "confetti, 220 pieces at ratio 2: one frame", median_ms: +median(times).toFixed(2), target_ms: 4 });
  await page.close();
  await host.close();
}

// An OpenUI Table of 500 rows drawn by the built renderer, in an app frame of a fake holder.
async function openUiBench(browser) {
  const holder = await startHolder();
  const page = await browser.newPage();
  await page.goto(holder.holderUrl);
  const rows = Array.from({ length: 500 }, (_, i) => i);
  const program = `root = Stack([t])\nt = Table([Col("Name", ${JSON.stringify(rows.map((i) => "row " + i))}), ` +
    `Col("Amount", ${JSON.stringify(rows.map((i) => i * 1.5))}, "number"), Col("Note", ${JSON.stringify(rows.map((i) => "note " + i))})])`;
  let n = 0;
  try {
    await measure("OpenUI Table of 500 rows drawn", 100, async () => {
      const frame = await openApp(page, holder, "table" + n++, openUiPage("Table", program));
      await frame.waitForFunction(() => document.querySelectorAll("#openui-root tbody tr").length === 500);
      return frame.evaluate(() => {
        const t = performance.now();
        window.__openui.store.set("$bench", Math.random());
        return new Promise((resolve) => queueMicrotask(() => queueMicrotask(() => requestAnimationFrame(() =>
          resolve(performance.now() - t)))));
      });
    });
  } finally {
    await page.close();
    await holder.close();
  }
}

// The Speech card with 60 rows (30 listening models, 30 voices): the script that builds it, from its first
// element to the focus it gives its Close button last (the page's layout that this focus forces, and the
// round trips of its calls before, are not counted).
async function speechCardBench(browser) {
  const row = (id, i) => ({ id, name: `Model ${i}`, about: "", size: 1048576 * (i + 1), url: "https://huggingface.co/x/m.bin",
    sha256: "", license: "MIT", languages: i % 2 ? "en" : "pt-BR", installed: i % 3 === 0, current: i === 3,
    partial: i % 3 === 1 ? 1000 : 0, added: i % 5 === 0 });
  const view = { models: Array.from({ length: 30 }, (_, i) => row(`m-${i}`, i)), downloading: [],
    voices: Array.from({ length: 30 }, (_, i) => row(`piper-${i}`, i)), disk_used: 123456789 };
  const host = await startTestHost({ status: readyStatus(), commands: turnCommands({ speech_list: () => view }) });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
  await measure("Speech card built with 60 rows (script)", 16, () =>
    page.evaluate(async () => {
      const { cmdSpeech } = await import("/js/commands/speech.js");
      const made = document.createElement;
      let first = 0;
      document.createElement = function (...args) {
        if (!first) first = performance.now();
        return made.apply(this, args);
      };
      const focus = HTMLElement.prototype.focus;
      let built = 0;
      const shown = new Promise((resolve) => {
        HTMLElement.prototype.focus = function (...args) {
          if (!built && this.closest("#card.speech-card")) {
            built = performance.now();
            resolve();
          }
          return focus.apply(this, args);
        };
      });
      const closed = cmdSpeech();
      await shown;
      document.createElement = made;
      HTMLElement.prototype.focus = focus;
      if (!document.querySelector("#card.speech-card .sp-voices .sf-row:nth-child(31)")) throw new Error("no card");
      document.querySelector("#card.speech-card .card-actions button").click();
      await closed;
      return built - first;
    }),
  );
  await page.close();
  await host.close();
}

// The stored-files explorer drawing 1,000 files in the Details view (switching views draws every item
// again, with the layout it forces).
async function explorerBench(browser) {
  const count = quick ? 100 : 1000;
  const files = Array.from({ length: count }, (_, i) => ({
    id: i + 1, name: `report ${i}.pdf`, kind: "document", mime: "application/pdf", size: 1000 * i, sha256: "x",
    description: "", tags: ["work", "2024"], created_at: 1, updated_at: 1700000000 + i, folder_id: null,
  }));
  const host = await startTestHost({ status: readyStatus(), commands: turnCommands({ vfiles_browse: () => ({ folders: [], files, next: null, total: count }) }) });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
  // The card answers when it closes: it is opened, not awaited.
  await page.evaluate(async () => {
    (await import("/js/commands/files.js")).cmdFiles();
  });
  await page.waitForFunction((n) => document.querySelectorAll("#card .ex-item").length === n, count);
  let view = 0;
  await measure(`explorer drawing ${count.toLocaleString("en")} items`, 100, () =>
    page.evaluate((v) => {
      const t = performance.now();
      document.querySelector(`#card .ex-view[data-view="${v ? "list" : "details"}"]`).click();
      void document.querySelector("#card .ex-items").offsetHeight;
      return performance.now() - t;
    }, view++ % 2),
  );
  await page.close();
  await host.close();
}

// The message box's hot paths: the suggestions of one keystroke over 500 earlier requests, 2,000 saved apps
// and 20 public apps; scaling a 4000 × 3000 picture; one idle step of the menu bar's timer (no native call).
async function composerBench(browser) {
  const prompts = Array.from({ length: 500 }, (_, i) => `make a ${["timer", "clock", "budget", "todo list"][i % 4]} number ${i}`);
  const apps = Array.from({ length: 2000 }, (_, i) => ({ id: i + 1, title: `App ${i} ${["Timer", "Notes", "Chess"][i % 3]}`, prompt: `a request ${i} → changed` }));
  const publicApps = Array.from({ length: 20 }, (_, i) => ({ owner: "o", id: i, title: `Public timer ${i}`, prompt: "a timer", rating: i % 7 }));
  const host = await startTestHost({ status: readyStatus(), commands: turnCommands({ get_suggest_data: () => ({ prompts, apps }), list_app_briefs: () => [] }) });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
  await page.evaluate(async (publicApps) => {
    const sug = await import("/js/composer/suggest.js");
    await sug.refreshSuggestData();
    sug.sg.publicApps = publicApps;
  }, publicApps);
  await measure("suggestions per keystroke (500 requests, 2,000 apps, 20 public)", 5, () =>
    page.evaluate(async () => {
      const { computeSuggestions } = await import("/js/composer/suggest.js");
      const t = performance.now();
      for (const q of ["ti", "tim", "time", "timer n"]) computeSuggestions(q);
      return (performance.now() - t) / 4;
    }),
  );
  await measure("scale a 4000 × 3000 picture", 250, () =>
    page.evaluate(async () => {
      const { scaleImage } = await import("/js/composer/image.js");
      const canvas = new OffscreenCanvas(4000, 3000);
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "#3b5bdb";
      ctx.fillRect(0, 0, 4000, 1500);
      const blob = await canvas.convertToBlob({ type: "image/png" });
      const t = performance.now();
      await scaleImage(blob);
      return performance.now() - t;
    }),
  );
  await page.waitForFunction(async () => (await import("/js/menu.js")).menuBar() !== null);
  await measure("idle menu sync tick", 1, () =>
    page.evaluate(async () => {
      const { step } = await import("/js/menu.js");
      step();
      const t = performance.now();
      for (let i = 0; i < 100; i++) step();
      return (performance.now() - t) / 100;
    }),
  );
  await page.close();
  await host.close();
}

// A turn streaming 5,000 deltas a second (the answer pane, re-rendered as Markdown) through the real event path:
// the longest task of the page and the most stream renders in one frame.
async function streamBench(browser) {
  const seconds = quick ? 1 : 10;
  const host = await startTestHost({ status: readyStatus(), commands: turnCommands() });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
  while (host.streamCount() === 0) await new Promise((r) => setTimeout(r, 10));
  await page.evaluate(async () => {
    const { front } = await import("/js/stage/tasks.js");
    const { submitRequest } = await import("/js/agent.js");
    await submitRequest(front, "stream");
    window.__long = [];
    new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    window.__renders = 0;
    window.__worst = 0;
    new MutationObserver(() => window.__renders++).observe(front.answer, { childList: true });
    const frame = () => {
      window.__worst = Math.max(window.__worst, window.__renders);
      window.__renders = 0;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  host.push("agent://delta", { task: 1, text: "A start.\n" });
  const perTick = 50;
  for (let tick = 0; tick < seconds * 100; tick++) {
    for (let i = 0; i < perTick; i++) host.push("agent://delta", { task: 1, text: i % 10 === 9 ? "words\n\n" : "word " });
    await new Promise((r) => setTimeout(r, 10));
  }
  await page.waitForFunction(async () => (await import("/js/stage/tasks.js")).front.streamed.length > 1000);
  await new Promise((r) => setTimeout(r, 500));
  const result = await page.evaluate(() => ({ long: Math.max(0, ...window.__long), worst: window.__worst }));
  rows.push({ name: `stream ${seconds} s of 5,000 deltas/s: longest task`, median_ms: +result.long.toFixed(1), target_ms: 50 });
  rows.push({ name: "stream: most renders in one frame", median_ms: result.worst, target_ms: 1 });
  await page.close();
  await host.close();
}

// Switching among ten tasks that each show an app frame: the script time of one switch, and no frame reloads.
async function switchBench(browser) {
  const host = await startTestHost({ status: readyStatus({ multitask: true }), commands: turnCommands() });
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
  const result = await page.evaluate(async () => {
    const { createTask, switchTo, tasks, front } = await import("/js/stage/tasks.js");
    const { loadWidget } = await import("/js/widgets/split.js");
    loadWidget(front, "b1", "App 1");
    for (let i = 2; i <= 10; i++) {
      const t = createTask();
      switchTo(t);
      loadWidget(t, "b" + i, "App " + i);
    }
    // Each frame's first load is not a reload: count only what comes after it (a frame that never reports
    // its first load within a second is counted from then on).
    const frames = [...document.querySelectorAll("#tasks iframe")];
    await Promise.all(
      frames.map((f) => new Promise((done) => {
        f.addEventListener("load", done, { once: true });
        setTimeout(done, 1000);
      })),
    );
    let loads = 0;
    for (const f of frames) f.addEventListener("load", () => loads++);
    // A frame taken out of the document and put back reloads too.
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.tagName === "IFRAME" || n.querySelector?.("iframe")) loads++;
    }).observe(document.getElementById("tasks"), { childList: true, subtree: true });
    const times = [];
    for (let round = 0; round < 5; round++) {
      for (const t of [...tasks.values()]) {
        const start = performance.now();
        switchTo(t);
        times.push(performance.now() - start);
      }
    }
    await new Promise((r) => setTimeout(r, 50));
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], worst: times[times.length - 1], loads };
  });
  rows.push({ name: "switch among 10 tasks: median script", median_ms: +result.median.toFixed(2), target_ms: 16 });
  rows.push({ name: "switch among 10 tasks: worst script", median_ms: +result.worst.toFixed(2), target_ms: 16 });
  rows.push({ name: "switch among 10 tasks: frame reloads", median_ms: result.loads, target_ms: 0 });
  await page.close();
  await host.close();
}

// Switching a freshly booted page to German: fetching its nine files from the loopback host (in one answer, as
// the program's own scheme joins them) and running them, then translating the markup and redrawing what listens
// for the change.
async function languageBench(browser) {
  // A host issues its session token once: each round boots a page on a host of its own.
  await measure("switch the page to German: nine files and the page translated", 30, async () => {
    const host = await startTestHost({ status: readyStatus(), commands: turnCommands() });
    const page = await browser.newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
    const ms = await page.evaluate(async () => {
      const t = performance.now();
      window.i18n.set("de");
      await window.i18n.ready();
      return performance.now() - t;
    });
    await page.close();
    await host.close();
    return ms;
  });
}

console.table(rows);
