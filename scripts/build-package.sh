#!/usr/bin/env bash
# Builds tarvik (the C++ core and its Python modules) and installs it into
# .venv, building in build/venv. Shows the build's own steps as they go
# (CMake's "[n/N] Building ..." lines); the whole output is kept in
# build/venv-build.log and its end is shown if the build fails.
#
#   scripts/build-package.sh [-C cmake.define.NAME=VALUE ...]
#
# Extra arguments go to pip (make test passes TARVIK_BUILD_TESTS=ON, so the
# C++ tests are built in the same tree, against the same core library).
set -euo pipefail
cd "$(dirname "$0")/.."

log=build/venv-build.log
mkdir -p build
echo "== building tarvik into .venv (C++ core, Python modules${*:+, $*}); all output in $log"
status=0
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} .venv/bin/python -m pip install -v \
    --disable-pip-version-check --no-build-isolation --no-deps -C build-dir=build/venv "$@" . 2>&1 |
    tee "$log" | { grep --line-buffered -E '^ +(\[[0-9]+/[0-9]+\] |\*\*\* )' || true; } || status=$?
if [ "$status" -ne 0 ]; then
    echo "== the build failed; the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit "$status"
fi
