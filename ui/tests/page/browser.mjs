// Debian's headless Chromium shell driven by playwright-core (installed into the build folder; never a downloaded
// browser). Tests that need it skip with a reason when either is missing.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

// The headless shell is Chromium's engine without the desktop browser around it: the full browser in headless
// mode still builds its window chrome and loads its WebUI address-bar pop-ups at every start (about 3.5 s of
// processor time a launch here, and a third more per page). The binary itself, not the /usr/bin wrapper, which
// keeps a shell between the test and the browser.
const CHROMIUM = process.env.BRELIN_CHROMIUM || "/usr/lib/chromium/chromium-headless-shell";

function loadPlaywright() {
  const dir = process.env.BRELIN_UI_NPM;
  if (!dir) return null;
  try {
    return createRequire(path.join(dir, "noop.js"))("playwright-core");
  } catch {
    return null;
  }
}

const playwright = loadPlaywright();

/** Why page tests cannot run here, or "" when they can. */
export const unavailable = !playwright
  ? "playwright-core is not installed (scripts/ui-deps.sh installs it, scripts/test.sh runs that; BRELIN_UI_NPM names its node_modules)"
  : !fs.existsSync(CHROMIUM)
    ? `no Chromium at ${CHROMIUM}`
    : "";

/** A fresh browser with its own profile folder, and any further switches; close it with `close()`. */
export async function openBrowser(extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "brelin-chromium-"));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      // A test file's tabs run one after another: one renderer for all of them, frames included (as the
      // program's web engine keeps a page's frames in its one web process), instead of a process started and
      // torn down for every tab and every cross-site frame.
      "--renderer-process-limit=1",
      "--disable-site-isolation-trials",
      "--disable-features=SpareRendererForSitePerProcess,BackForwardCache,OptimizationHints,Translate,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater,GlobalMediaControls",
      ...extraArgs,
    ],
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(String(e)));
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Starts a test host and loads the host page from it in a new tab; resolves once the boot has settled. */
export async function bootPage(browser, hostOptions) {
  const { startTestHost } = await import("./test-host.mjs");
  const host = await startTestHost(hostOptions);
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"));
  return { host, page };
}
