#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (C++ suites, page tests, benchmark smoke run).
# Extra arguments go to ctest, e.g. `scripts/test.sh -L unit` or `-R Settings`.
# BRELIN_TEST_JOBS sets how many suites run at once (one more than the processors by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" --tests
# The page tests' npm tools (playwright-core), into the build folder.
bash "$root/scripts/ui-deps.sh" "$build"
# One suite more than there are processors: a few suites spend most of their time waiting (the shared-data
# relays, windows timing out a looping page), and on a two-processor machine one of them would leave half of it idle.
jobs=${BRELIN_TEST_JOBS:-$(($(nproc) + 1))}
cd "$build"
# The desktop's accessibility bus puts its socket in XDG_RUNTIME_DIR, else in the cache folder of whichever
# suite started it first; suites give WebKit cache folders of their own that go when they end, and the web
# process's sandbox then fails to find the socket. One runtime folder for the whole run keeps it in place. It
# lies under /tmp, not in the build folder: the sockets made in it must fit a socket address's 108 bytes
# wherever the checkout lies.
runtime=
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime=$(mktemp -d /tmp/brelin-run.XXXXXX)
  export XDG_RUNTIME_DIR="$runtime"
fi
# The database connector tests speak to real PostgreSQL servers, stopped again however the run ends.
source "$root/scripts/test-postgres.sh"
end_run() {
  stop_test_postgres
  [ -z "$runtime" ] || rm -rf "$runtime"
}
trap end_run EXIT
if ! start_test_postgres; then
  echo "test.sh: the PostgreSQL test servers did not start" >&2
  # Under CI a missing server is a failure, not a reason to skip its suites.
  [ -z "${CI:-}" ] || exit 1
fi
# Suites that open windows need a display; a private virtual one keeps them off the person's screen.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j "$jobs" "$@"
else
  ctest --output-on-failure -j "$jobs" "$@"
fi
