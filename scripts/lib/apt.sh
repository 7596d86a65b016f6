# shellcheck shell=bash
# vz_apt_install PACKAGE...: installs those of the Debian packages that are missing, as root or
# through sudo. A package install must not start a web server on port 80 (the tests start their
# own instances), so while apt runs, a policy-rc.d that refuses every start is in place unless
# the machine already has one. The one way every script and test installs a package: sourced by
# scripts/install-deps, scripts/install-test-deps, scripts/demo, the benchmark scripts and the
# package test (tests/web/deb.sh).

vz_apt_install() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo="" policy=/usr/sbin/policy-rc.d placed=no status=0
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    placed=yes
  fi
  $sudo apt-get update -qq || status=$?
  if [ $status -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null || status=$?
  fi
  if [ $placed = yes ]; then $sudo rm -f "$policy"; fi
  return $status
}
