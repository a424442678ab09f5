// Start-menu shortcuts of saved apps. Only a desktop program that makes such shortcuts says so, through a
// capability flag of its page-side API; the page never guesses from the user agent.

/** Whether this program can add an app to the system's start menu. */
export function canExportAsApp() {
  const host = window.__BRELIN__;
  return !!(host && host.capabilities && host.capabilities.exportAsApp === true);
}
