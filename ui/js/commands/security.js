// The vault's unlock card is not in this build yet: a locked vault stops the start with a plain message.
import { callQuietly } from "../core/api.js";
import { rawErr } from "../core/i18n.js";

/** Returns once the vault is open. */
export async function unlockIfNeeded() {
  let vault = null;
  try {
    vault = await callQuietly("vault_status");
  } catch (e) {
    // A back end without the vault has nothing locked; any other failure stops the start as before.
    if (!/^Command vault_status is not available yet$/.test(rawErr(e))) throw e;
  }
  if (vault && vault.locked) throw new Error("Unlocking saved passwords is not available in this build yet.");
}
