// Model login. The card that connects a model is not in this build yet; asking for it says so.
/** The model-login card. */
export async function cmdLogin() {
  throw new Error("Connecting a model is not available in this build yet.");
}
