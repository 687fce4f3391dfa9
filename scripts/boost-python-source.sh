#!/usr/bin/env bash
# Fetches the Boost.Python sources that pytorv's build compiles for Python 2.7 (Debian builds
# its library for Python 3 only): Debian's boost1.74 source package, through an apt
# configuration of its own so the system's package lists stay as they are, of which only
# boost/libs/python/src is kept. Usage: scripts/boost-python-source.sh [CACHE_DIR]; the
# default cache is ${XDG_CACHE_HOME:-$HOME/.cache}/torv/boost1.74-python. Prints the source
# folder.
set -euo pipefail

cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/torv/boost1.74-python}
source_dir=$cache/libs/python/src
if [ -f "$source_dir/module.cpp" ]; then
  echo "$source_dir"
  exit 0
fi

apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
: >"$apt_dir/sources.list"

# The machine's own binary sources, as source sources.
rm -f "$apt_dir/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  # The cache belongs to the user who runs this, whom apt's download sandbox is not.
  -o "APT::Sandbox::User=$(id -un)"
)
echo "boost-python-source: fetching the boost1.74 source package" >&2
apt-get "${apt_options[@]}" -qq update >&2
(cd "$apt_dir/download" && apt-get "${apt_options[@]}" -qq source --download-only boost1.74 >&2)

orig=("$apt_dir/download"/boost1.74_*.orig.tar.xz)
rm -rf "$cache/extract"
mkdir -p "$cache/extract" "$cache/libs/python"
tar -xJf "${orig[0]}" -C "$cache/extract" --wildcards '*/libs/python/src'
rm -rf "$source_dir"
mv "$cache/extract"/*/libs/python/src "$source_dir"
rm -rf "$cache/extract" "$apt_dir"
echo "$source_dir"
