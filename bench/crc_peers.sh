#!/usr/bin/env bash
# bench/crc_peers.sh: builds the newest libdeflate that Debian has as a source package into
# build/peers/host, for the CRC benchmarks only, where the installed one (libdeflate-dev) is older
# than 1.23 (the first with 256- and 512-bit VPCLMULQDQ CRC-32 folds). The product and the tests need
# none of it. ISA-L is taken as installed (libisal-dev).
#
# The source index of Debian's newer suites is read into a scratch apt state of its own, so the
# machine's own sources and lists stay as they are; apt checks every file it fetches against the
# signed index. The upstream tarball is all that is needed (the packaging is not applied).
# Reconfigure the benchmarks' build afterwards (cmake --fresh --preset host-bench) so that it finds
# this one.
#
#   PEERS_DIR=build/peers   where the library goes (host/ below it)
#   SUITES="sid trixie"     the suites asked, newest first; the first whose tarball arrives is built
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
peers=${PEERS_DIR:-$top/build/peers}
suites=${SUITES:-sid trixie}
minimum=1.23

version_of_header() { sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$1" 2>/dev/null || true; }
at_least() { dpkg --compare-versions "$1" ge "$2"; }

installed=$(version_of_header /usr/include/libdeflate.h)
built=$(version_of_header "$peers/host/include/libdeflate.h")
if [ -n "$built" ] && at_least "$built" "$minimum"; then
  echo "libdeflate $built already built in $peers/host"
  exit 0
fi
if [ -n "$installed" ] && at_least "$installed" "$minimum"; then
  echo "the installed libdeflate $installed is new enough"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt fetches as its own user
source=
for suite in $suites; do
  state=$work/apt-$suite
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" \
    >"$state/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  apt-get "${apt_options[@]}" -qq update || continue
  version=$(apt-cache "${apt_options[@]}" showsrc libdeflate | sed -n 's/^Version: //p' | sort -V | tail -1)
  upstream=${version%-*}
  upstream=${upstream#*:}
  if [ -z "$upstream" ] || ! at_least "$upstream" "$minimum"; then
    echo "$suite has libdeflate ${version:-none}: too old"
    continue
  fi
  # The packaging files may be missing from the mirror while the tarball is there, so a partial
  # download counts as long as the tarball came.
  (cd "$state/src" && { apt-get "${apt_options[@]}" -qq source --download-only "libdeflate=$version" || true; })
  tarball=$(find "$state/src" -name "libdeflate_${upstream}.orig.tar.*" | head -1)
  if [ -n "$tarball" ]; then
    mkdir -p "$work/source"
    tar -xf "$tarball" -C "$work/source" --strip-components=1
    source=$work/source
    echo "libdeflate $upstream from $suite's source package"
    break
  fi
  echo "$suite: the tarball of libdeflate $version could not be fetched"
done
if [ -z "$source" ]; then
  echo "no libdeflate >= $minimum could be fetched; the benchmarks compare with the installed one" >&2
  exit 1
fi

cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$peers/host" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_GZIP=OFF >/dev/null
cmake --build "$work/build" -j8 >/dev/null
cmake --install "$work/build" >/dev/null
echo "installed in $peers/host: libdeflate $(version_of_header "$peers/host/include/libdeflate.h")"
