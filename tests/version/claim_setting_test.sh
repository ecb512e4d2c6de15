#!/usr/bin/env bash
# Whether a build asks for claims that show their key at once: never unless it is asked for, in
# the configuration `make release` uses too, and a release that allows them is not published.
# usage: claim_setting_test.sh CMAKE VERSION_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 version_dir=$2 source_dir=$3
work=$(mktemp -d /tmp/tarnu-claim-setting-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(probe VERSION 0.1.0 LANGUAGES CXX)
add_subdirectory("$version_dir" version)
CMAKE

# The CMake flags `make release` hands to scripts/release, after the build, key and out folders.
release_flags=$(make -s -n --no-print-directory -C "$source_dir" release RELEASE_KEY=/nowhere/key |
  sed -n 's/^bash scripts\/release [^ ]* "[^"]*" [^ ]* *//p')
[ -n "$release_flags" ] || { echo "FAIL no release line in make -n release"; exit 1; }

allowed() { sed -n 's/.*kAllowPlainClaims = \(.*\);/\1/p' "$work/build/version/version.cpp"; }
failures=0
# case: what is built, the options, whether plain claims are asked for
while IFS='|' read -r what options want; do
  [ -n "$what" ] || continue
  rm -rf "$work/build"
  # shellcheck disable=SC2086
  "$cmake" -S "$work" -B "$work/build" $options >/dev/null
  got=$(allowed)
  if [ "$got" = "$want" ]; then
    echo "ok   $what: $got"
  else
    echo "FAIL $what: kAllowPlainClaims $got, want $want"
    failures=$((failures + 1))
  fi
done <<STEPS
default build||false
release configuration|$release_flags|false
asked for|-DTARNU_ALLOW_PLAIN_CLAIMS=ON|true
the old setting turned off|-DTARNU_REQUIRE_KEY_COMMIT=OFF|false
STEPS

# scripts/release stops before it builds anything when the build would ask for plain claims.
key="$work/key"
echo unused >"$key"
if out=$(bash "$source_dir/scripts/release" "$work/release" "$key" "$work/dist" \
  -DTARNU_ALLOW_PLAIN_CLAIMS=ON -DTARNU_BENCH=OFF 2>&1); then
  echo "FAIL release published a build that allows plain claims"
  failures=$((failures + 1))
elif [[ $out != *"release: this build asks for claims that show their key at once"* ]]; then
  echo "FAIL release refused for another reason: $out"
  failures=$((failures + 1))
else
  echo "ok   release refuses a build that allows plain claims"
fi
[ ! -e "$work/dist" ] || { echo "FAIL release wrote $work/dist"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
