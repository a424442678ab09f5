// The page tests' host around the program's real IPC entry and dispatcher (ui/tests/host/page_test_host.cpp,
// built as brelin_page_test_host; BRELIN_PAGE_TEST_HOST names it). Same routes as test-host.mjs, but the
// answers are the back end's own.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.BRELIN_PAGE_TEST_HOST || "";

/** Why the real host cannot run here, or "" when it can. */
export const realHostUnavailable = program ? "" : "BRELIN_PAGE_TEST_HOST is not set (ctest sets it)";

/** The recorded model streams of the providers' tests, by file name. */
export const recordedStream = (name) => path.resolve(UI_ROOT, "../core/llm/tests/streams", name);

/**
 * Starts the real host on a fresh library; `language` and `provider` are saved before the page loads;
 * `modelStream` (a recorded stream's path) answers every model request; `sharedFolder` ({ name, path }) is a
 * folder the library shares; `server` (an address) is the library's Brelin server, signed in; `picture`
 * ({ name, path }) a stored JPEG picture and `app` ({ title, path }) a saved app whose page names it as
 * "{picture}" (its id is the host's `app`). The host's `calls()` are the commands it answered, with their
 * arguments.
 */
export function startRealHost({ language, provider, modelStream, sharedFolder, server, picture, app } = {}) {
  const args = [UI_ROOT];
  if (language) args.push("--language", language);
  if (provider) args.push("--provider", provider);
  if (modelStream) args.push("--model-stream", modelStream);
  if (sharedFolder) args.push("--shared-folder", `${sharedFolder.name}=${sharedFolder.path}`);
  if (server) args.push("--server", server);
  if (picture) args.push("--picture", `${picture.name}=${picture.path}`);
  if (app) args.push("--app", `${app.title}=${app.path}`);
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the page test host ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (\d+)/.exec(out);
      if (!m) return;
      child.removeAllListeners("exit");
      const url = `http://127.0.0.1:${m[1]}/`;
      const made = /app (\d+)/.exec(out);
      resolve({
        url,
        app: made ? Number(made[1]) : null,
        calls: async () => (await fetch(url + "test/calls")).json(),
        close: () =>
          new Promise((done) => {
            child.on("exit", done);
            child.stdin.end();
          }),
      });
    });
  });
}

/** A fresh library has no account, so the first run's intro plays: Escape skips it, then picks "Skip for now". */
export async function skipIntro(page) {
  await page.waitForSelector("#intro .intro-skip");
  await page.keyboard.press("Escape");
  await page.waitForSelector('#intro[data-scene="end"]');
  await page.keyboard.press("Escape");
  await page.waitForSelector("#intro", { state: "detached" });
}

/** Puts an app into the real host's library: `pages` are its versions' pages, oldest first. Answers its id. */
export async function addApp(host, { title = "App", prompt = "an app", pages }) {
  const res = await fetch(host.url + "test/app", { method: "POST", body: JSON.stringify({ title, prompt, pages }) });
  if (!res.ok) throw new Error(`the host did not take the app: ${res.status} ${await res.text()}`);
  return Number(await res.text());
}

/** The addresses the program was asked to open in the system's browser (the real host opens none). */
export const openedLinks = async (host) => (await fetch(host.url + "test/opened")).json();
