// Runs before the first paint: hides the page while the first-run intro is still due on this computer.
(function () {
  "use strict";
  let seen;
  try {
    seen = localStorage.getItem("discover.onboard.intro");
  } catch (e) {
    seen = "1"; // without storage the intro counts as seen: nothing is hidden
  }
  if (!seen) document.documentElement.classList.add("intro-pending");
})();
