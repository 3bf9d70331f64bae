# Sourced by the bench scripts: the Release build of what they run, in
# build-bench/, tests off.
#
# bench_build TARGET...: configures build-bench/ and builds the targets;
# returns non-zero when they do not build.
BUILD=build-bench

bench_build() {
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCHEXFLASH_TESTS=OFF -DCHEXFLASH_BENCH=ON >/dev/null &&
    cmake --build "$BUILD" --parallel --target "$@"
}
