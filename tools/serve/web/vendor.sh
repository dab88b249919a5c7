#!/usr/bin/env bash
# Refreshes vendor/ from the chart library pinned in package-lock.json.
# The build embeds vendor/ and never needs the network; run this (network
# to the npm registry needed) after changing the pinned version.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --ignore-scripts
mkdir -p vendor
version=$(node -p "require('./node_modules/uplot/package.json').version")
{
  echo "/*! uPlot ${version} | MIT License | $(grep -m1 Copyright node_modules/uplot/LICENSE) | full text: uPlot.LICENSE */"
  cat node_modules/uplot/dist/uPlot.iife.min.js
} > vendor/uPlot.iife.min.js
cp node_modules/uplot/dist/uPlot.min.css vendor/uPlot.min.css
cp node_modules/uplot/LICENSE vendor/uPlot.LICENSE
echo "vendor/ now holds uplot ${version}"
