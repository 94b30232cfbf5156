// bits.h - bit patterns of doubles and a fixed pseudo-random generator,
// shared by the tests, the digest and the fuzzer.
//
// Contents: bits, from_bits, SplitMix64.
#ifndef ORVANET_TESTS_BITS_H
#define ORVANET_TESTS_BITS_H

#include <cstdint>
#include <cstring>

namespace orvanet_test {

inline std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

inline double from_bits(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, 8);
  return x;
}

// splitmix64: a generator whose sequence is the same with every compiler and
// standard library (unlike the distributions of <random>).
struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform integer in [lo, hi].
  std::int32_t range(std::int32_t lo, std::int32_t hi) {
    return lo + static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // A double in [0, 1) from the top 53 bits: exact, no library distribution.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

}  // namespace orvanet_test

#endif  // ORVANET_TESTS_BITS_H
