#!/usr/bin/env bash
# Installs what the build needs and creates .venv with Python 3.12:
# Debian packages that are missing (non-interactive), then the Python build
# and test tools pinned in pyproject.toml. With --bench, also what only the
# benchmarks need (Box2D, to compare against).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# chromium and chromium-driver: the browser tests of the replay page.
debian_packages=(g++ cmake make libspdlog-dev libfmt-dev libgtest-dev libbenchmark-dev chromium chromium-driver)
if [ "${1:-}" = "--bench" ]; then
    debian_packages+=(libbox2d-dev)
fi
missing=()
for pkg in "${debian_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
if ((${#missing[@]})); then
    echo "Installing Debian packages: ${missing[*]}"
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "error: need root or sudo to install ${missing[*]}" >&2; exit 1; }
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
# Build and test tools, at the versions pinned in pyproject.toml.
.venv/bin/python - <<'PY' > build/requirements-dev.txt
import tomllib
data = tomllib.load(open("pyproject.toml", "rb"))
reqs = data["build-system"]["requires"] + data["project"]["optional-dependencies"]["test"]
print("\n".join(reqs))
PY
.venv/bin/python -m pip install -q --disable-pip-version-check -r build/requirements-dev.txt
