#!/usr/bin/env bash
# Installs the Debian packages named as arguments, when any is missing. A name
# ending in "?" is optional: when it cannot be installed (no package index, no
# such package) a line says so and the script goes on.
#   install-deps.sh cmake g++ libabsl-dev?
set -euo pipefail
required=()
optional=()
for p in "$@"; do
  if [[ "$p" == *\? ]]; then
    p=${p%\?}
    dpkg -s "$p" >/dev/null 2>&1 || optional+=("$p")
  else
    dpkg -s "$p" >/dev/null 2>&1 || required+=("$p")
  fi
done
[ $((${#required[@]} + ${#optional[@]})) -gt 0 ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#required[@]} -gt 0 ]; then
  $sudo apt-get update
  $sudo apt-get install -y "${required[@]}"
else
  $sudo apt-get update || true
fi
for p in "${optional[@]}"; do
  $sudo apt-get install -y "$p" || echo "install-deps: the optional package $p could not be installed; going on without it"
done
