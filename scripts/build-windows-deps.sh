#!/usr/bin/env bash
# Builds, for Windows x86-64, every library the driver links, from Debian's own
# source packages (with Debian's patches), with Debian's mingw-w64 cross
# compiler, into a prefix outside the checkout:
#
#   ${JT808_WINDOWS_DEPS_ROOT:-/var/cache/jt808-windows-deps}/<key>
#
# The key hashes the recipe revision below, the toolchain file, the cross
# compiler's version and the source package versions, so a machine builds the
# prefix once and every later run (another clone, CI) reuses it. A run that
# stopped half-way goes on with the libraries it had not installed yet; two
# runs at once (two clones, say) take turns on a lock, so the second finds the
# prefix built. Prints the prefix on its last line. Installs the cross tools,
# wine and the source entries it needs first.
#
# The libraries are built at -O2 without debug information, in two lanes that
# run side by side: gRPC and what only it needs (abseil, RE2, protobuf), and
# the rest (c-ares first, since gRPC waits for it). Each library's output is in
# its own log under the work folder while it builds.
#
#   scripts/build-windows-deps.sh            build when missing, print the prefix
#   scripts/build-windows-deps.sh --prefix   only print where the prefix would be
#   scripts/build-windows-deps.sh --tools    only install the cross tools and wine
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64-x86_64.cmake

# Raise it when a change to this script changes what lands in the prefix.
recipe_revision=2

# Source package versions: the ones Debian 12 ships (the same as the Linux build's).
sources=(
  "abseil=20220623.1-1+deb12u2"
  "c-ares=1.18.1-3"
  "re2=20220601+dfsg-1"
  "protobuf=3.21.12-3+deb12u1"
  "grpc=1.51.1-3"
  "fmtlib=9.1.0+ds1-2"
  "yaml-cpp=0.7.0+dfsg-8"
  "nghttp2=1.52.0-1+deb12u3"
  "prometheus-cpp=1.0.1-1"
  "librdkafka=2.0.2-1"
  "librabbitmq=0.11.0-1+deb12u2"
  "cpp-httplib=0.11.4+ds-1+deb12u1"
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

install_tools() {
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev
                  cmake ninja-build pkg-config protobuf-compiler protobuf-compiler-grpc googletest
                  libasio-dev nlohmann-json3-dev libboost-dev xz-utils perl python3 unicode-data)
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

compiler_version() { x86_64-w64-mingw32-g++-posix --version 2>/dev/null | head -1; }

key() {
  {
    echo "$recipe_revision"
    cat "$toolchain"
    compiler_version
    printf '%s\n' "${sources[@]}"
  } | sha256sum | cut -c1-16
}

root=${JT808_WINDOWS_DEPS_ROOT:-/var/cache/jt808-windows-deps}
case "${1:-}" in
  --prefix)
    echo "$root/$(key)"
    exit 0
    ;;
  --tools)
    install_tools
    exit 0
    ;;
esac

install_tools
prefix=$root/$(key)
mkdir -p "$root"
# One build per key at a time; a second caller waits and then finds it complete.
exec 9>"$root/.lock-$(key)"
if ! flock -n 9; then
  echo "waiting for another build of the Windows libraries ($prefix)" >&2
  flock 9
fi

# describe_prefix: what the prefix tells CMake and pkg-config about the
# libraries in it. Cheap and idempotent, so it runs on every call.
describe_prefix() {
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake/nlohmann_json" "$prefix/lib/cmake/gRPC"
  # Header-only libraries come from the host's Debian packages; only their
  # folders are linked in, never the host's whole /usr/include.
  ln -sfn /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/boost "$prefix/include/"
  cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$prefix/include")
endif()
EOF
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
Name: cpp-httplib
Description: A C++ HTTP server and client library (header-only)
Version: 0.11.4
Cflags: -I$prefix/include
Libs: -lws2_32 -lcrypt32
EOF
  cat >"$prefix/lib/cmake/gRPC/gRPCConfig.cmake" <<'EOF'
# gRPC's insecure C++ library, built for Windows by scripts/build-windows-deps.sh.
include(CMakeFindDependencyMacro)
find_dependency(absl CONFIG)
find_dependency(Protobuf)
get_filename_component(_grpc_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET gRPC::grpc++)
  file(GLOB _grpc_absl "${_grpc_prefix}/lib/libabsl_*.a")
  add_library(gRPC::grpc++ INTERFACE IMPORTED)
  set_target_properties(gRPC::grpc++ PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_grpc_prefix}/include"
    INTERFACE_LINK_LIBRARIES "-Wl,--start-group;${_grpc_prefix}/lib/libgrpc++_unsecure.a;${_grpc_prefix}/lib/libgrpc_unsecure.a;${_grpc_prefix}/lib/libgpr.a;${_grpc_prefix}/lib/libupb.a;${_grpc_prefix}/lib/libaddress_sorting.a;${_grpc_prefix}/lib/libcares.a;${_grpc_prefix}/lib/libre2.a;${_grpc_absl};-Wl,--end-group;protobuf::libprotobuf;z;ws2_32;wsock32;crypt32;iphlpapi;bcrypt;advapi32;dbghelp")
endif()
EOF
  # Static libraries on Windows want their "static" macro in every user.
  if [ -f "$prefix/lib/pkgconfig/libnghttp2.pc" ] && ! grep -q NGHTTP2_STATICLIB "$prefix/lib/pkgconfig/libnghttp2.pc"; then
    sed -i 's|^Cflags: \(.*\)|Cflags: \1 -DNGHTTP2_STATICLIB|' "$prefix/lib/pkgconfig/libnghttp2.pc"
  fi
  # RE2's CMake build installs no package file; the driver finds it through pkg-config.
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
Name: re2
Description: RE2 regular expressions (static, Windows)
Version: 20220601
Cflags: -I$prefix/include
Libs: -L$prefix/lib -lre2
EOF
  # librdkafka's static build names its package files *-static and leaves the
  # C library and zlib out of the C++ one.
  cat >"$prefix/lib/pkgconfig/rdkafka.pc" <<EOF
Name: rdkafka
Description: The Apache Kafka C library (static, Windows)
Version: 2.0.2
Cflags: -I$prefix/include -DLIBRDKAFKA_STATICLIB
Libs: -L$prefix/lib -lrdkafka -lz -lws2_32 -lsecur32 -lcrypt32
EOF
  cat >"$prefix/lib/pkgconfig/rdkafka++.pc" <<EOF
Name: rdkafka++
Description: The Apache Kafka C++ library (static, Windows)
Version: 2.0.2
Requires: rdkafka
Cflags: -I$prefix/include -DLIBRDKAFKA_STATICLIB
Libs: -L$prefix/lib -lrdkafka++
EOF
}

if [ -f "$prefix/.complete" ]; then
  describe_prefix
  echo "$prefix"
  exit 0
fi

# The source entries for apt-get source, when the machine has none.
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "adding Debian's source entries (deb-src) for apt-get source" >&2
  $SUDO tee /etc/apt/sources.list.d/jt808-debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
fi

started=$SECONDS
work=$root/work-$(key)
mkdir -p "$work/src" "$work/build" "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"
jobs=$(nproc 2>/dev/null || echo 2)
log=$work/build.log
echo "building the Windows libraries into $prefix (log: $log)" >&2

# fetch: every source package not unpacked yet, downloaded in one apt-get call,
# then unpacked with Debian's patches in $work/src/NAME.
fetch() {
  local wanted=() s
  for s in "${sources[@]}"; do
    [ -d "$work/src/${s%%=*}" ] || wanted+=("$s")
  done
  [ ${#wanted[@]} -gt 0 ] || return 0
  local t0=$SECONDS
  (cd "$work/src" && apt-get source -q --download-only "${wanted[@]}" >>"$log" 2>&1) || {
    echo "apt-get source ${wanted[*]} failed (see $log)" >&2
    exit 1
  }
  for s in "${wanted[@]}"; do
    local name=${s%%=*} dsc
    dsc=$(ls "$work/src/${name}_"*.dsc | head -1)
    (cd "$work/src" && dpkg-source -x "$dsc" "$name" >>"$log" 2>&1)
  done
  echo "  sources: $((SECONDS - t0)) s" >&2
}

# cmake_lib NAME [cmake options...]: configures, builds and installs one
# library; its output goes to $work/NAME.log.
cmake_lib() {
  local name=$1
  shift
  [ -f "$prefix/.done-$name" ] && return 0
  local t0=$SECONDS liblog=$work/$name.log
  rm -rf "$work/build/$name"
  cmake -S "$work/src/$name" -B "$work/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DJT808_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DCMAKE_CXX_STANDARD=17 -DBUILD_TESTING=OFF "$@" >"$liblog" 2>&1 || {
    echo "configuring $name failed (see $liblog)" >&2
    tail -30 "$liblog" >&2
    return 1
  }
  cmake --build "$work/build/$name" -j "$jobs" ${build_targets:+--target $build_targets} >>"$liblog" 2>&1 || {
    echo "building $name failed (see $liblog)" >&2
    grep -E 'error|Error' "$liblog" | tail -20 >&2
    return 1
  }
  if [ -z "${build_targets:-}" ]; then
    cmake --install "$work/build/$name" >>"$liblog" 2>&1
    touch "$prefix/.done-$name"
  fi
  echo "  $name: $((SECONDS - t0)) s" >&2
}

fetch

# cpp-httplib, header-only: Debian's binary package splits it into a shared library.
cp "$work/src/cpp-httplib/httplib.h" "$prefix/include/"
[ -d "$work/src/googletest" ] || cp -r /usr/src/googletest "$work/src/googletest"

# The second lane: c-ares (which gRPC waits for) and the libraries nothing else needs.
second_lane() {
  # Debian's security patches use INADDRSZ, which only the Unix resolver headers define.
  cmake_lib c-ares -DCMAKE_C_FLAGS="-D_WIN32_WINNT=0x0A00 -DINADDRSZ=4" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  # Google Test from the sources Debian's googletest package installs.
  cmake_lib googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  cmake_lib fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  cmake_lib yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  # nghttp2 1.52 leaves its fallback clock undefined when both clock_gettime
  # (winpthreads) and GetTickCount64 are found: it is told to use the latter.
  cmake_lib nghttp2 -DHAVE_CLOCK_GETTIME=0 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
  cmake_lib prometheus-cpp -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF
  cmake_lib librdkafka -DRDKAFKA_BUILD_STATIC=ON -DRDKAFKA_BUILD_EXAMPLES=OFF -DRDKAFKA_BUILD_TESTS=OFF \
    -DWITH_SSL=OFF -DWITH_SASL=OFF -DWITH_ZSTD=OFF -DWITH_CURL=OFF -DENABLE_LZ4_EXT=OFF -DWITH_ZLIB=ON
  cmake_lib librabbitmq -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DENABLE_SSL_SUPPORT=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF -DBUILD_TOOLS=OFF -DBUILD_API_DOCS=OFF
}
second_lane &
lane=$!
trap 'kill "$lane" 2>/dev/null || true' EXIT

cmake_lib abseil -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON
# Debian's RE2 source leaves out the generated Unicode and Perl tables; they are
# made from Debian's unicode-data, as Debian's own build does.
if [ ! -f "$work/src/re2/re2/perl_groups.cc" ]; then
  make -C "$work/src/re2" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc >>"$log" 2>&1
fi
cmake_lib re2 -DRE2_BUILD_TESTING=OFF
cmake_lib protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
  -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
while [ ! -f "$prefix/.done-c-ares" ]; do
  kill -0 "$lane" 2>/dev/null || break
  sleep 2
done
[ -f "$prefix/.done-c-ares" ] || { wait "$lane" || true; echo "c-ares failed; gRPC needs it" >&2; exit 1; }

# gRPC: only the insecure C++ library (the driver opens plaintext channels), so
# no TLS library is needed. Its install rules cover the secure library too, so
# the pieces are copied by hand and described by a small package file. The code
# generator's support library, which wants libprotoc, is defined but never built.
if [ ! -f "$prefix/.done-grpc" ]; then
  build_targets="grpc++_unsecure" cmake_lib grpc -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF \
    -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
    -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_RE2_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    -DgRPC_SSL_PROVIDER=none -DgRPC_BENCHMARK_PROVIDER=none \
    -DProtobuf_PROTOC_LIBRARY="$prefix/lib/libprotobuf.a"
  for lib in grpc++_unsecure grpc_unsecure gpr upb address_sorting; do
    cp "$(find "$work/build/grpc" -name "lib$lib.a" | head -1)" "$prefix/lib/"
  done
  cp -r "$work/src/grpc/include/grpc" "$work/src/grpc/include/grpc++" "$work/src/grpc/include/grpcpp" "$prefix/include/"
  touch "$prefix/.done-grpc"
fi
wait "$lane" || { echo "a library of the second lane failed (logs in $work)" >&2; exit 1; }
trap - EXIT
describe_prefix
touch "$prefix/.complete"
rm -rf "$work"
echo "Windows libraries built in $((SECONDS - started)) s" >&2
echo "$prefix"
