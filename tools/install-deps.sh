#!/usr/bin/env bash
# Installs the Debian packages a build needs, when any is missing; a quick
# no-op when all are there.
#
#   tools/install-deps.sh            # make itself, the compiler, CMake, Ninja, the libraries, GoogleTest
#   tools/install-deps.sh bench      # the above, then Google Benchmark and the peers (LMDB, SQLite)
#   tools/install-deps.sh fuzz       # the above, then clang with its libFuzzer runtime
#   tools/install-deps.sh format     # clang-format
#
# apt-get's own output goes to a log file (TARVEK_DEPS_LOG, default
# build/install-deps.log in the checkout); the terminal gets one line per phase
# and, on failure, apt's error lines and where the whole log is.
set -euo pipefail

build_packages=(
  make g++ cmake ninja-build pkg-config
  libxxhash-dev
  libprotobuf-dev protobuf-compiler
  libasio-dev
  libcli11-dev
  nlohmann-json3-dev
  libssl-dev
  librust-blake3-dev
  googletest libgmock-dev
)
bench_packages=(libbenchmark-dev liblmdb-dev libsqlite3-dev)
fuzz_packages=(clang libclang-rt-14-dev)
format_packages=(clang-format)

wanted=()
case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
  fuzz) wanted=("${build_packages[@]}" "${fuzz_packages[@]}") ;;
  format) wanted=("${format_packages[@]}") ;;
  *) echo "usage: $0 [build|bench|fuzz|format]" >&2; exit 2 ;;
esac

# One dpkg-query for the whole list: packages it does not know are missing too.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null \
  | awk '$NF == "installed" { print $1 }' || true)
missing=()
for p in "${wanted[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
log=${TARVEK_DEPS_LOG:-$root/build/install-deps.log}
mkdir -p "$(dirname "$log")"
: >"$log"

# Runs one apt-get phase with its output in the log; on failure shows apt's
# error lines and points at the log.
phase() {
  local what=$1
  shift
  local started=$SECONDS
  echo "install-deps: $what ..."
  echo "### $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: $what failed; apt-get's errors:" >&2
    grep -E '^(E|Err):' "$log" | tail -n 5 | sed 's/^/  /' >&2 || true
    echo "install-deps: the whole output is in $log" >&2
    exit 1
  fi
  echo "install-deps: $what: done in $((SECONDS - started)) s"
}

echo "install-deps: installing ${#missing[@]} Debian packages with apt-get: ${missing[*]} (log: $log)"
export DEBIAN_FRONTEND=noninteractive
phase "updating the package lists (apt-get update)" apt-get update
phase "downloading and installing ${#missing[@]} packages and what they depend on (apt-get install)" \
  apt-get install -y --no-install-recommends "${missing[@]}"
