#!/usr/bin/env bash
# Sets up the machine, builds, and then boots the default card (`boot`) or
# runs every test (`test`).  Extra arguments after `boot` go to cardsim.
#   scripts/card.sh boot [--board spire|quill200|quill400] [--script FILE]
#   scripts/card.sh test
#   scripts/card.sh test-sanitize      (AddressSanitizer + UBSan + LeakSanitizer build, used by CI)
#   scripts/card.sh test-tsan          (ThreadSanitizer build, used by CI)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libfdt-dev
          device-tree-compiler zlib1g-dev python3-scapy python3-pyroute2 tshark
          clang libclang-rt-dev gdb-multiarch)

setup() {
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" || {
      apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

cmd=${1:-}
shift || true
case "$cmd" in
  boot)
    setup
    build "$top/build"
    exec "$top/build/bin/cardsim" "$@"
    ;;
  test)
    setup
    build "$top/build"
    cd "$top/build" && ctest --output-on-failure -j"$(nproc)" --timeout 600
    ;;
  test-sanitize)
    packages+=(python3)
    setup
    build "$top/build-sanitize" -DCARD_SANITIZE=ON
    cd "$top/build-sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j"$(nproc)" --timeout 900
    # Random cardsim scripts against the checked heap: the kept reproducers,
    # then a short run of a fixed seed (CARD_FUZZ_SEED picks another).
    cd "$top"
    fuzz_args=(--cardsim build-sanitize/bin/cardsim --out build-sanitize/fuzz-findings)
    if compgen -G "fuzz/repro/*.txt" >/dev/null; then
      python3 fuzz/cardsim_scripts.py "${fuzz_args[@]}" --replay fuzz/repro/*.txt
    fi
    python3 fuzz/cardsim_scripts.py "${fuzz_args[@]}" --seed "${CARD_FUZZ_SEED:-1}" --scripts 40 --commands 100 \
      --time-limit 45
    ;;
  test-tsan)
    setup
    build "$top/build-tsan" -DCARD_TSAN=ON
    # Modules come and go with dlopen/dlclose; each is built instrumented, and
    # a kernel thread a module leaves running is reported (thread leaks stay on).
    cd "$top/build-tsan" && TSAN_OPTIONS="second_deadlock_stack=1" \
      ctest --output-on-failure -j"$(nproc)" --timeout 900
    ;;
  *)
    echo "usage: scripts/card.sh boot [cardsim options] | test | test-sanitize | test-tsan" >&2
    exit 2
    ;;
esac
