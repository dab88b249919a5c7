#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/*.txt that are
# missing, and nothing when all are present. With arguments, only those of
# the lists named: `deps.sh demo` reads scripts/packages/demo.txt.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lists=()
if [ $# -eq 0 ]; then
  lists=("$here"/packages/*.txt)
else
  for l in "$@"; do lists+=("$here/packages/$l.txt"); done
fi
export LC_ALL=C  # one collation for sort and comm
wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# One query for every package: one each took seconds on a busy machine.
# Installed is the second letter of the abbreviated status; a name dpkg
# does not know is missing.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $wanted 2>/dev/null |
  awk 'substr($2, 2, 1) == "i" { print $1 }' | sort -u) || true
mapfile -t missing < <(comm -23 <(printf '%s\n' "$wanted") <(printf '%s\n' "$installed"))
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
