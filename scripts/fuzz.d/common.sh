# Sourced by scripts/fuzz-replay and scripts/fuzz-campaign: where the targets are built, the
# flags each one runs with, and readable stack traces.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Builds every libFuzzer target with clang-19 into $1 (build type $2, Debug by default).
fuzz_build() {
  TARGETS=fuzz_all CC=clang-19 CXX=clang++-19 BUILD_TYPE="${2:-Debug}" \
    "$fuzz_root/scripts/build" "$1" -DRAVLIN_FUZZ=ON -DRAVLIN_TESTS=OFF
}

# The target names given, or every target in the source tree (fuzz/fuzz_NAME.cpp).
fuzz_names() {
  if [ $# -gt 0 ]; then
    printf '%s\n' "$@"
    return
  fi
  local f
  for f in "$fuzz_root"/fuzz/fuzz_*.cpp; do
    f=${f##*/fuzz_}
    echo "${f%.cpp}"
  done
}

# The libFuzzer flags of target $1 from fuzz/$1.options: one flag a line, '#' starts a comment.
# -dict= paths are relative to fuzz/; libFuzzer takes one dictionary, so several are joined
# into one file under $fuzz_tmp (which the caller creates and removes).
fuzz_flags() {
  local file=$fuzz_root/fuzz/$1.options line dicts=()
  [ -f "$file" ] || return 0
  while IFS= read -r line; do
    line=${line%%#*}
    line=${line%"${line##*[![:space:]]}"}
    [ -n "$line" ] || continue
    if [[ $line == -dict=* ]]; then
      dicts+=("$fuzz_root/fuzz/${line#-dict=}")
    else
      echo "$line"
    fi
  done <"$file"
  if [ ${#dicts[@]} -gt 0 ]; then
    cat "${dicts[@]}" >"$fuzz_tmp/$1.dict"
    echo "-dict=$fuzz_tmp/$1.dict"
  fi
}

# Sanitizer reports name functions and lines: the symbolizer of the compiler that built the
# targets (older ones misread its debug information), and a stack for undefined behaviour too.
for s in "${ASAN_SYMBOLIZER_PATH:-}" "$(command -v llvm-symbolizer-19 || true)" \
  /usr/lib/llvm-19/bin/llvm-symbolizer; do
  if [ -n "$s" ] && [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH=$s
    break
  fi
done
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  echo "fuzz: llvm-symbolizer-19 not found (scripts/deps installs llvm-19); traces show addresses" >&2
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
