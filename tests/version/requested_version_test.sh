#!/usr/bin/env bash
# Configures a small project around src/version with a project version and -D options, one step
# after another in the same build folder, and checks the version each configuration builds.
# usage: requested_version_test.sh CMAKE VERSION_DIR
set -euo pipefail
cmake=$1 version_dir=$2
work=$(mktemp -d /tmp/tarnu-version-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(probe VERSION \${PROBE_VERSION} LANGUAGES CXX)
add_subdirectory("$version_dir" version)
CMAKE

built() { sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$work/build/version/version.cpp"; }
configure() { "$cmake" -S "$work" -B "$work/build" "$@" >/dev/null; }
# A new build folder whose cache holds TARNU_VERSION=$1 as configurations before wrote it, which
# stored the project version there as the default.
old_cache() {
  rm -rf "$work/build" && mkdir -p "$work/build"
  printf '//Version string the agent reports\nTARNU_VERSION:STRING=%s\nPROBE_VERSION:STRING=%s\n' \
    "$1" "$project" >"$work/build/CMakeCache.txt"
}

failures=0
project=""
# step: what happens, the options (or "old-cache VALUE"), the version that must be built
while IFS='|' read -r what options want; do
  [ -n "$what" ] || continue
  [[ $options =~ -DPROBE_VERSION=([^ ]*) ]] && project=${BASH_REMATCH[1]}
  if [[ $options == old-cache* ]]; then
    old_cache "${options#old-cache }"
    options=""
  fi
  # shellcheck disable=SC2086
  configure $options
  got=$(built)
  if [ "$got" = "$want" ]; then
    echo "ok   $what: $got"
  else
    echo "FAIL $what: built $got, want $want"
    failures=$((failures + 1))
  fi
done <<'STEPS'
new folder, nothing asked|-DPROBE_VERSION=0.5.7|0.5.7
0.1.0 asked for|-DTARNU_VERSION=0.1.0|0.1.0
the request stays|-DPROBE_VERSION=0.5.7|0.1.0
and survives a new project version|-DPROBE_VERSION=0.6.0|0.1.0
an empty request means the project version|-DTARNU_VERSION=|0.6.0
which follows the project|-DPROBE_VERSION=0.7.0|0.7.0
old cache holding the default|old-cache 0.7.0|0.7.0
its default does not outlive the project version|-DPROBE_VERSION=0.8.0|0.8.0
old cache holding a requested version|old-cache 0.2.0|0.2.0
old cache holding the default again|old-cache 0.8.0|0.8.0
0.1.0 asked for on it|-DTARNU_VERSION=0.1.0|0.1.0
STEPS
[ "$failures" -eq 0 ]
