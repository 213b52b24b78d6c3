#!/usr/bin/env bash
# Installs what the build needs and creates .venv with Python 3.12: Debian
# packages that are missing (non-interactive), then the Python build tools
# pinned in pyproject.toml. Each step says what it does as it goes.
#
# Options, for what only some targets need:
#   --test   what the tests need: GoogleTest, Chromium and its driver (the
#            browser tests), pytest and the test tools, Dask (the sweep's
#            tests run it), numpy and SciPy (the calibration's fit)
#   --bench  the tests' tools and Google Benchmark
#   --fuzz   clang and its runtime libraries (libFuzzer, sanitizers)
#   --wheel  the tests' tools and the wheel repair tools ("wheel" extra)
#   --cluster  the tests' tools and Ray (the "ray" extra), for the sweep's
#            cluster tests
#   --lint   ruff and clang-format (the "lint" extra), for make lint and
#            make format
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

install_missing() {
    local pkg missing=()
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    ((${#missing[@]})) || return 0
    echo "== installing Debian packages (apt-get; can take minutes): ${missing[*]}"
    local sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "error: need root or sudo to install ${missing[*]}" >&2; exit 1; }
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What the build needs (libbox2d-dev: the pieces on the table); the rest
# only for the targets that use it.
install_missing g++ cmake make libspdlog-dev libfmt-dev libbox2d-dev
groups=()
with_tests() {
    # chromium and chromium-driver: the browser tests of the replay page.
    install_missing libgtest-dev chromium chromium-driver
    groups+=(test dask calibrate)
}
for option in "$@"; do
    case "$option" in
        --test) with_tests ;;
        --bench)
            with_tests
            install_missing libbenchmark-dev
            ;;
        --fuzz)
            # Debian's default clang, then the compiler-rt of its major
            # version, which holds libFuzzer and the sanitizer runtimes.
            install_missing clang
            install_missing "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
            ;;
        --wheel)
            with_tests
            groups+=(wheel)
            ;;
        --cluster)
            with_tests
            groups+=(ray)
            ;;
        --lint)
            groups+=(lint)
            ;;
        *)
            echo "error: unknown option '$option' (known: --test, --bench, --fuzz, --wheel, --cluster, --lint)" >&2
            exit 1
            ;;
    esac
done

find_python() {
    if [ -n "${PYTHON312:-}" ]; then
        echo "$PYTHON312"
        return
    fi
    local pyenv_cmd prefix candidate
    pyenv_cmd=$(command -v pyenv || true)
    if [ -z "$pyenv_cmd" ] && [ -x "${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv" ]; then
        pyenv_cmd="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
    fi
    if [ -n "$pyenv_cmd" ] && prefix=$("$pyenv_cmd" prefix 3.12 2>/dev/null) && [ -x "$prefix/bin/python3.12" ]; then
        echo "$prefix/bin/python3.12"
        return
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
    command -v python3.12 || true
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    python=$(find_python)
    if [ -z "$python" ]; then
        echo "error: Python 3.12 not found (tried \$PYTHON312, 'pyenv prefix 3.12' and python3.12 on PATH)" >&2
        exit 1
    fi
    rm -rf .venv
    "$python" -m venv .venv
fi

mkdir -p build
# The build tools, and those of the Python extras asked for, at the versions
# pinned in pyproject.toml.
.venv/bin/python - "${groups[@]}" <<'PY' > build/requirements-dev.txt
import sys
import tomllib
data = tomllib.load(open("pyproject.toml", "rb"))
groups = data["project"]["optional-dependencies"]
reqs = data["build-system"]["requires"] + data["project"]["dependencies"]
for group in dict.fromkeys(sys.argv[1:]):
    reqs += groups[group]
print("\n".join(reqs))
PY
echo "== Python tools in .venv (pip, pinned in pyproject.toml): $(tr '\n' ' ' < build/requirements-dev.txt)"
# pip's failure fails the set-up; its lines about what is there already are
# left out.
.venv/bin/python -m pip install --disable-pip-version-check --progress-bar off -r build/requirements-dev.txt |
    { grep --line-buffered -v "^Requirement already satisfied" || true; }
