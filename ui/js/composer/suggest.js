// Request suggestions. This build keeps the data the suggestions draw on; the suggestion list itself is not in
// it yet.
import { callQuietly } from "../core/api.js";

/** Earlier requests and saved apps that the suggestions draw on. */
export const sg = { prompts: [], apps: [] };

/** Reloads the suggestions' data; a failure keeps the previous lists. */
export async function refreshSuggestData() {
  try {
    const data = await callQuietly("get_suggest_data");
    sg.prompts = Array.isArray(data?.prompts) ? data.prompts : [];
    sg.apps = Array.isArray(data?.apps) ? data.apps : [];
  } catch {
    // Suggestions are optional.
  }
}

/** Closes the suggestion list (none is shown in this build). */
export function closeSuggest() {}
