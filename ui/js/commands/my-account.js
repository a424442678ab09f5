// The account card needs a Brelin server and is not in this build yet; asking for it says so.
/** The account card. */
export async function cmdMyAccount() {
  throw new Error("The account card is not available in this build yet.");
}
