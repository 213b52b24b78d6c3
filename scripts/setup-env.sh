#!/usr/bin/env bash
# Installs what the build needs and creates .venv with Python 3.12:
# Debian packages that are missing (non-interactive), then the Python build
# and test tools pinned in pyproject.toml.
#
# Options, for what only some targets need:
#   --bench  Box2D, which the benchmarks compare against
#   --fuzz   clang and its runtime libraries (libFuzzer, sanitizers)
#   --wheel  the wheel repair tools pinned in pyproject.toml's "wheel" extra
#   --cluster  Ray (the "ray" extra), for the sweep's cluster tests
# Dask (the "dask" extra) is always installed: the sweep's tests run it.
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
    echo "Installing Debian packages: ${missing[*]}"
    local sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "error: need root or sudo to install ${missing[*]}" >&2; exit 1; }
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# chromium and chromium-driver: the browser tests of the replay page.
install_missing g++ cmake make libspdlog-dev libfmt-dev libgtest-dev libbenchmark-dev chromium chromium-driver
for option in "$@"; do
    case "$option" in
        --bench) install_missing libbox2d-dev ;;
        --fuzz)
            # Debian's default clang, then the compiler-rt of its major
            # version, which holds libFuzzer and the sanitizer runtimes.
            install_missing clang
            install_missing "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
            ;;
        --wheel | --cluster) ;;  # Python tools only, installed below
        *)
            echo "error: unknown option '$option' (known: --bench, --fuzz, --wheel, --cluster)" >&2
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
# Build and test tools, and those of the Python extras asked for, at the
# versions pinned in pyproject.toml.
.venv/bin/python - "$@" <<'PY' > build/requirements-dev.txt
import sys
import tomllib
data = tomllib.load(open("pyproject.toml", "rb"))
groups = data["project"]["optional-dependencies"]
reqs = data["build-system"]["requires"] + groups["test"] + groups["dask"]
for option in sys.argv[1:]:
    reqs += groups.get({"cluster": "ray"}.get(option.lstrip("-"), option.lstrip("-")), [])
print("\n".join(reqs))
PY
.venv/bin/python -m pip install -q --disable-pip-version-check -r build/requirements-dev.txt
