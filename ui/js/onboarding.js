// The first-run tour. This build has no intro or tour yet: start-up never shows one, so the page is never
// held back by `intro-pending` beyond the moment the boot decides that.
const INTRO_TIMEOUT_MS = 8000;

function revealPage() {
  document.documentElement.classList.remove("intro-pending");
}

setTimeout(revealPage, INTRO_TIMEOUT_MS);

/** Wires the tour's listeners; the tour is not in this build, so there is nothing to wire. */
export function wireTour() {}

/** Starts the tour when it is due; none exists in this build, so the page is shown at once. */
export function maybeStartTour() {
  revealPage();
}
