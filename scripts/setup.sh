#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test torv (apt, as root).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libgcab-dev gcab
  libboost1.74-dev xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# pytorv's interpreter: pyenv's Python 2.7.18 with its shared library (no package has it).
python27=${PYENV_ROOT:-$HOME/.pyenv}/versions/2.7.18
if [ ! -f "$python27/lib/libpython2.7.so" ] || [ ! -f "$python27/include/python2.7/Python.h" ]; then
  echo "setup: Python 2.7.18 with its shared library is missing at $python27;" \
    "install it with PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 2.7.18" >&2
  exit 1
fi
# Boost.Python's sources for pytorv, fetched once into the user's cache.
"$(dirname "$0")/boost-python-source.sh" >/dev/null
