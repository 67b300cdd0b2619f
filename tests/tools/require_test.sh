#!/usr/bin/env bash
# tests/tools/require_test.sh SCRIPT CHECK: scripts/require refuses calls that
# are not TOOL PACKAGE pairs, and a tool it cannot provide, with apt-get's
# reason; as root, it finds every tool that the check CHECK needs in cron's
# bare environment. apt-get is a stub on PATH that fails as a package
# unknown to the archive does, so the machine's packages are never touched.
set -uo pipefail
require=$1 check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
case "$1" in
  update) exit 0 ;;
  install) [ -n "${STUB_INSTALLS:-}" ] && exit 0
           echo "E: Unable to locate package $4" >&2; exit 100 ;;
esac
exit 1
STUB
chmod +x "$work/bin/apt-get"
export PATH="$work/bin:$PATH" STUB_LOG="$work/apt.log"

failures=0
# expect NAME STATUS TEXT [ENV=VALUE]... -- ARGUMENT...: the call ends with
# STATUS and its standard error holds TEXT (standard error is empty when
# TEXT is).
expect() {
  local name=$1 status=$2 text=$3
  shift 3
  local environment=()
  while [[ $1 != -- ]]; do environment+=("$1"); shift; done
  shift
  : >"$STUB_LOG"
  env ${environment[@]+"${environment[@]}"} "$require" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [[ $got != "$status" ]] || { [[ -z $text ]] && [[ -s $work/err ]]; } ||
    { [[ -n $text ]] && ! grep -qF -- "$text" "$work/err"; }; then
    echo "FAIL $name: status $got (want $status), stderr:"
    sed 's/^/  /' "$work/err"
    echo "  (want it to hold: ${text:-nothing})"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

usage="usage: scripts/require [--check] TOOL PACKAGE"
expect NoArguments 2 "$usage" --
expect OnePackageAlone 2 "$usage" -- python3-pandas
expect ThreeArguments 2 "$usage" -- sh dash python3
expect PresentToolAndFile 0 "" -- sh dash "$require" whatever
expect CheckNamesEveryMissingTool 1 "other-tool-xyz is missing (Debian package other-package-xyz)" \
  -- --check no-such-tool-xyz no-such-package-xyz sh dash other-tool-xyz other-package-xyz
grep -q . "$STUB_LOG" && {
  echo "FAIL CheckNamesEveryMissingTool: apt-get was called"; failures=$((failures + 1)); }
if [[ $(id -u) -eq 0 ]]; then
  # Once the check has installed what it needs, all of it is found with the
  # PATH that cron gives root, /usr/sbin's tools included.
  mapfile -t needs < <("$check" --needs)
  if ! said=$(env -i PATH=/usr/bin:/bin "$require" --check "${needs[@]}" 2>&1); then
    echo "FAIL FindsEveryToolOfTheCheckWithPathUsrBinBin:"
    sed 's/^/  /' <<<"$said"
    failures=$((failures + 1))
  else
    echo "ok   FindsEveryToolOfTheCheckWithPathUsrBinBin (${#needs[@]} tools and packages)"
  fi
  expect UnknownPackage 1 "E: Unable to locate package no-such-package-xyz" \
    -- no-such-tool-xyz no-such-package-xyz
  grep -q "install -y -qq no-such-package-xyz" "$STUB_LOG" || {
    echo "FAIL UnknownPackage: apt-get was not asked for the package"; failures=$((failures + 1)); }
  expect UnknownPackageForAFile 1 "E: Unable to locate package libno-such-dev" \
    -- '/no/such/dir/*.h' libno-such-dev
  expect InstalledPackageWithoutTheTool 1 "no-such-package-xyz is installed, but no-such-tool-xyz" \
    STUB_INSTALLS=1 -- no-such-tool-xyz no-such-package-xyz
  # A missing tool stops the call: the pairs after it are left alone.
  expect StopsAtTheFirstFailure 1 "no-such-package-xyz" -- no-such-tool-xyz no-such-package-xyz \
    other-tool-xyz other-package-xyz
  grep -q other-package-xyz "$STUB_LOG" && {
    echo "FAIL StopsAtTheFirstFailure: went on to the next pair"; failures=$((failures + 1)); }
else
  expect MissingToolNotRoot 1 "install the Debian package no-such-package-xyz" \
    -- no-such-tool-xyz no-such-package-xyz
fi
exit $((failures > 0))
