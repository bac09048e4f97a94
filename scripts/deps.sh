#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Idempotent: it asks
# apt only for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ca-certificates curl openssh-client
  nlohmann-json3-dev libssl-dev libboost1.81-dev libicu-dev
  libcpp-httplib-dev
  libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  xvfb xauth dbus dbus-x11 minisign xdg-utils
  lld locales
)
for flag in "$@"; do
  case $flag in
    --bench) packages+=(wrk libcurl4-openssl-dev) ;; # a yardstick links libcurl
    --web) packages+=(chromium postgresql) ;; # the dashboard's browser tests; the community's access rules
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
