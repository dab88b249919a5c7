#!/usr/bin/env bash
# Runs the page tests in headless Chromium. puppeteer-core comes from the
# lock file (npm ci, once); the browser is the system's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v npm >/dev/null; then
  echo "run_browser.sh: installing Debian's npm" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends npm >/dev/null
fi
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
exec node --test --test-reporter=tap "$here/browser.test.mjs"
