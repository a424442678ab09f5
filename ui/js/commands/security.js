// The vault's unlock card is not in this build yet: a locked vault stops the start with a plain message.
import { callQuietly } from "../core/api.js";

/** Returns once the vault is open. */
export async function unlockIfNeeded() {
  const vault = await callQuietly("vault_status");
  if (vault && vault.locked) throw new Error("Unlocking saved passwords is not available in this build yet.");
}
