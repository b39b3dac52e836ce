#!/usr/bin/env bash
# Builds the third-party code of the Windows target from the sources Debian
# carries, for MinGW-w64, and prints the CMake arguments that point the
# agent's build at them.
#
# Each library is pinned by its Debian source version and the SHA-256 of
# every file it is made from. The results are cached outside the clone, in
# $PLENVIK_WINDOWS_CACHE (default ~/.cache/plenvik-windows), one folder per
# library and version; a folder that is complete is used as it is.
#
#   sqlite3     Debian source package: the amalgamation is generated from it
#               with the host's tclsh, then compiled for the target
#   pugixml     Debian source package, its own CMake build
#   curl        Debian source package (with Debian's security patches), its
#               own CMake build with the Schannel TLS backend, HTTP(S) only
#   googletest  the sources Debian ships in /usr/src/googletest
#   headers     nlohmann-json and xxHash: the header files Debian installs,
#               copied as they are; cpp-httplib: the single header of its
#               Debian source package (the installed one is split, with its
#               code in a Linux library)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${PLENVIK_WINDOWS_CACHE:-$HOME/.cache/plenvik-windows}
toolchain=$root/cmake/mingw-w64.cmake
jobs=$(nproc)
mkdir -p "$cache"

# name|Debian version|file sha256 ...   (the files of `apt-get source`, .dsc left out)
SQLITE=(sqlite3 3.40.1-2+deb12u2
  "sqlite3_3.40.1.orig.tar.xz aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
  "sqlite3_3.40.1-2+deb12u2.debian.tar.xz 0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca")
PUGIXML=(pugixml 1.13-0.2
  "pugixml_1.13.orig.tar.gz 5c5ad5d7caeb791420408042a7d88c2c6180781bf218feca259fd9d840a888e1"
  "pugixml_1.13-0.2.debian.tar.xz 15ad5e40790d0155f6d4d55b7dd382974264d04e328de800a65e9fa5d5e8fb5d")
CURL=(curl 7.88.1-10+deb12u15
  "curl_7.88.1.orig.tar.gz cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"
  "curl_7.88.1-10+deb12u15.debian.tar.xz 961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b")
HTTPLIB=(cpp-httplib 0.11.4+ds-1+deb12u1
  "cpp-httplib_0.11.4+ds.orig.tar.xz 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb"
  "cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484")
# Installed sources and headers: package, version, one hash over the files.
GTEST=(googletest 1.12.1-0.2 /usr/src/googletest
  f1fa03209382577d5f4284cb6786579b98d8862948c79d65de3b87ac9c38228a)
HEADERS=(nlohmann-json3-dev 3.11.2-2 libxxhash-dev 0.8.1-1)
HEADER_FILES=(/usr/include/nlohmann /usr/include/xxhash.h)
HEADERS_SHA=ee94807a436d0a349de2d63471c71f191ec474487e4ba3a0b13a696e82b9b9eb

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# One hash over a tree of files: their paths (relative) and contents.
tree_sha() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
}

installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }

# apt with a private list of Debian's source indexes made from the machine's
# own apt source; the system's apt configuration is left alone.
apt_src() {
  local dir=$cache/apt
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  if [[ ! -s $dir/sources.list ]]; then
    local src
    src=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1 || true)
    if [[ -n $src ]] && grep -q '^URIs:' "$src"; then
      # One deb-src line per suite of every stanza.
      awk 'function out(  n, a, i) { if (u == "") return; n = split(s, a, " ");
             for (i = 1; i <= n; i++) print "deb-src" (k == "" ? "" : " [signed-by=" k "]") " " u " " a[i] " " c;
             u = s = c = k = "" }
           /^URIs:/ {u = $2} /^Signed-By:/ {k = $2} /^Suites:/ {s = $0; sub(/^Suites: */, "", s)}
           /^Components:/ {c = $0; sub(/^Components: */, "", c)} /^[ \t]*$/ {out()} END {out()}' \
        "$src" >"$dir/sources.list"
    else
      grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$dir/sources.list"
    fi
  fi
  apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@"
}

# Downloads a pinned source package into $2 and checks every file's hash.
fetch_debian() {
  local -n pin=$1
  local dl=$2 name=${pin[0]} version=${pin[1]}
  mkdir -p "$dl"
  local entry file sha missing=0
  for entry in "${pin[@]:2}"; do
    file=${entry% *}
    [[ -f $dl/$file ]] || missing=1
  done
  if ((missing)); then
    [[ -n ${APT_UPDATED:-} ]] || { apt_src update >/dev/null; APT_UPDATED=1; }
    (cd "$dl" && apt_src source --download-only "$name=$version" >/dev/null) ||
      die "$name $version is not offered by the apt source any more: pin the version 'apt-cache showsrc $name' names, with its hashes"
  fi
  for entry in "${pin[@]:2}"; do
    file=${entry% *}
    sha=${entry#* }
    echo "$sha  $dl/$file" | sha256sum --quiet -c - || die "$dl/$file does not have the pinned hash"
  done
  rm -rf "$dl/unpacked"
  (cd "$dl" && dpkg-source -q -x "${name}_${version#*:}.dsc" unpacked >/dev/null 2>&1) ||
    die "could not unpack $name $version"
}

cmake_target() {  # source dir, build dir, prefix, extra arguments
  local src=$1 bld=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.log" 2>&1 ||
    { tail -30 "$bld.log" >&2; die "configure failed: $src"; }
  cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || { tail -30 "$bld.log" >&2; die "build failed: $src"; }
  cmake --install "$bld" >>"$bld.log" 2>&1 || die "install failed: $src"
}

# Runs the build function $2 unless <name>-<version>/prefix is complete; prints the prefix.
cached() {
  local -n p=$1
  local dir=$cache/${p[0]}-${p[1]}
  if [[ ! -f $dir/complete ]]; then
    say "building ${p[0]} ${p[1]} (cached in $dir)"
    rm -rf "$dir/prefix" "$dir/build"
    mkdir -p "$dir"
    "$2" "$dir"
    rm -rf "$dir/build" "$dir/dl/unpacked"
    touch "$dir/complete"
  fi
  echo "$dir/prefix"
}

build_sqlite() {
  local dir=$1
  fetch_debian SQLITE "$dir/dl"
  command -v tclsh >/dev/null || die "tclsh is needed to make the SQLite amalgamation (apt-get install tcl)"
  mkdir -p "$dir/build/host"
  (cd "$dir/build/host" && "$dir/dl/unpacked/configure" --disable-tcl >/dev/null 2>&1 && make -j "$jobs" sqlite3.c >/dev/null 2>&1) ||
    die "could not make the SQLite amalgamation"
  cmake_target "$root/cmake/windows-deps/sqlite3" "$dir/build/target" "$dir/prefix" \
    -DORVID_SQLITE_AMALGAMATION="$dir/build/host"
}

build_pugixml() {
  local dir=$1
  fetch_debian PUGIXML "$dir/dl"
  cmake_target "$dir/dl/unpacked" "$dir/build" "$dir/prefix" -DPUGIXML_BUILD_TESTS=OFF
}

build_curl() {
  local dir=$1
  fetch_debian CURL "$dir/dl"
  cmake_target "$dir/dl/unpacked" "$dir/build" "$dir/prefix" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON \
    -DHTTP_ONLY=ON -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_gtest() {
  local dir=$1 have
  have=$(installed_version "${GTEST[0]}")
  [[ $have == "${GTEST[1]}" ]] || die "${GTEST[0]} ${GTEST[1]} is needed (installed: ${have:-none})"
  [[ $(tree_sha "${GTEST[2]}") == "${GTEST[3]}" ]] || die "${GTEST[2]} does not have the pinned hash"
  cmake_target "${GTEST[2]}" "$dir/build" "$dir/prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_headers() {
  local dir=$1 i have
  for ((i = 0; i < ${#HEADERS[@]}; i += 2)); do
    have=$(installed_version "${HEADERS[i]}")
    [[ $have == "${HEADERS[i + 1]}" ]] || die "${HEADERS[i]} ${HEADERS[i + 1]} is needed (installed: ${have:-none})"
  done
  mkdir -p "$dir/prefix/include"
  cp -r "${HEADER_FILES[@]}" "$dir/prefix/include/"
  [[ $(tree_sha "$dir/prefix/include") == "$HEADERS_SHA" ]] || die "the installed headers do not have the pinned hash"
  fetch_debian HTTPLIB "$dir/dl"
  cp "$dir/dl/unpacked/httplib.h" "$dir/prefix/include/"
}

HEADERS_PIN=(headers "${HEADERS[1]}_${HEADERS[3]}_${HTTPLIB[1]}")
GTEST_PIN=("${GTEST[0]}" "${GTEST[1]}")
prefixes=()
for step in "SQLITE build_sqlite" "PUGIXML build_pugixml" "CURL build_curl" "GTEST_PIN build_gtest" \
  "HEADERS_PIN build_headers"; do
  # shellcheck disable=SC2086
  prefix=$(cached $step) || exit 1
  prefixes+=("$prefix")
done
(IFS=';'; echo "-DCMAKE_PREFIX_PATH=${prefixes[*]}")
