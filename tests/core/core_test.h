// core_test.h - what the core tests share: bit comparisons, padded matrices
// that show stray writes, seeded value generators and the parameter over the
// compiled instruction-set paths.
//
// Contents: bits/from_bits/hex/same_value, Sentinel, Rows (a Mat with padding),
// Flat (a Vect with padding), Values/Gen (random data), PathTest.
#ifndef ORVANET_TESTS_CORE_TEST_H
#define ORVANET_TESTS_CORE_TEST_H

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "bits.h"

namespace core_test {

using orvanet_test::bits;
using orvanet_test::from_bits;

// The bits stored at `p`, read without passing through a register of the
// floating-point unit.
inline std::uint64_t load(const double *p) {
  std::uint64_t u;
  std::memcpy(&u, p, 8);
  return u;
}

// The bits of a double as 16 hexadecimal digits.
inline std::string hex(std::uint64_t u) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(u));
  return text;
}

// Equality for computed values: identical bits, or both NaN (the payload of
// a NaN produced by arithmetic is left to the hardware).
inline bool same_value(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The bits of every slot that a function must not write: a finite value that
// no computation here produces, so a stray NaN or a stray result shows up.
constexpr std::uint64_t kSentinel = 0x5a5a5a5a5a5a5a5aULL;

// How many extra columns each row, extra rows each Mat and extra elements
// each Vect carries beyond its dimensions. They stay at kSentinel, so that
// a stray write shows. With ORVANET_TEST_EXACT_ROWS set in the environment
// there are none: every row, row array and Vect is an allocation of exactly
// its size, so that AddressSanitizer faults on any access past its end, a
// read included (the sanitizer stage runs the core tests that way too).
inline int pad() {
  static const int p = std::getenv("ORVANET_TEST_EXACT_ROWS") != nullptr ? 0 : 3;
  return p;
}

// A Mat of nrow rows of ncol doubles, each row its own block with pad()
// sentinel entries after column ncol - 1, and pad() sentinel rows after row
// nrow - 1 in the row array. Slots are read and written as bit patterns
// (memcpy) so that signalling NaNs survive the test's own handling.
class Rows {
 public:
  Rows(int nrow, int ncol) : nrow_(nrow), ncol_(ncol), store_(nrow + pad()) {
    for (auto &row : store_) row.assign(static_cast<std::size_t>(ncol + pad()), from_bits(kSentinel));
    for (auto &row : store_) ptrs_.push_back(row.data());
  }
  Rows(const Rows &o) : Rows(o.nrow_, o.ncol_) { copy_slots(o); }
  Rows &operator=(const Rows &o) {
    copy_slots(o);
    return *this;
  }

  double **mat() { return ptrs_.data(); }
  int nrow() const { return nrow_; }
  int ncol() const { return ncol_; }
  std::uint64_t slot(int i, int j) const { return load(&store_[i][j]); }
  double get(int i, int j) const { return store_[i][j]; }
  void set_bits(int i, int j, std::uint64_t u) { std::memcpy(&store_[i][j], &u, 8); }
  void set(int i, int j, double x) { store_[i][j] = x; }

  // Gives every in-range entry the bits of `fill`.
  void fill(std::uint64_t fill_bits) {
    for (int i = 0; i < nrow_; ++i)
      for (int j = 0; j < ncol_; ++j) set_bits(i, j, fill_bits);
  }

 private:
  void copy_slots(const Rows &o) {
    for (std::size_t i = 0; i < store_.size(); ++i) store_[i] = o.store_[i];
  }
  int nrow_, ncol_;
  std::vector<std::vector<double>> store_;
  std::vector<double *> ptrs_;
};

// A column-major Vect of nrow x ncol doubles followed by pad() sentinels.
class Flat {
 public:
  Flat(int nrow, int ncol)
      : nrow_(nrow), ncol_(ncol), store_(static_cast<std::size_t>(nrow) * ncol + pad(), from_bits(kSentinel)) {}
  double *data() { return store_.data(); }
  const double *data() const { return store_.data(); }
  std::size_t size() const { return store_.size(); }  // with the padding
  std::size_t used() const { return store_.size() - pad(); }
  int nrow() const { return nrow_; }
  int ncol() const { return ncol_; }
  std::uint64_t slot(std::size_t k) const { return load(&store_[k]); }
  double get(std::size_t k) const { return store_[k]; }
  void set_bits(std::size_t k, std::uint64_t u) { std::memcpy(&store_[k], &u, 8); }
  void set(std::size_t k, double x) { store_[k] = x; }
  void fill(std::uint64_t u) {
    for (std::size_t k = 0; k < used(); ++k) set_bits(k, u);
  }

 private:
  int nrow_, ncol_;
  std::vector<double> store_;
};

// Every slot of `got` equals `want`: padding and untouched slots bit for bit,
// in-range entries as computed values (`exact` asks for bits there too).
inline ::testing::AssertionResult rows_match(const Rows &got, const Rows &want, bool exact = false) {
  for (int i = 0; i < got.nrow() + pad(); ++i)
    for (int j = 0; j < got.ncol() + pad(); ++j) {
      const bool inside = i < got.nrow() && j < got.ncol();
      const std::uint64_t g = got.slot(i, j), w = want.slot(i, j);
      const bool ok = (inside && !exact) ? same_value(from_bits(g), from_bits(w)) : g == w;
      if (!ok)
        return ::testing::AssertionFailure() << "slot [" << i << "][" << j << "]" << (inside ? "" : " (padding)")
                                             << ": got 0x" << std::hex << g << ", want 0x" << w;
    }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult flats_match(const Flat &got, const Flat &want, bool exact = false) {
  for (std::size_t k = 0; k < got.size(); ++k) {
    const bool inside = k < got.used();
    const std::uint64_t g = got.slot(k), w = want.slot(k);
    const bool ok = (inside && !exact) ? same_value(from_bits(g), from_bits(w)) : g == w;
    if (!ok)
      return ::testing::AssertionFailure() << "element " << k << (inside ? "" : " (padding)") << ": got 0x"
                                           << std::hex << g << ", want 0x" << w;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_values(double got, double want) {
  if (same_value(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got) << "), want " << want
                                       << " (0x" << bits(want) << ")";
}

// The two families of data the tests draw.
//   kProbabilities: what a real chain gives: positive likelihoods over a wide
//     range, rows of Init and Pi that sum to about 1, and occasional zeros.
//   kWild: anything a double can hold: negative numbers, +-0.0, +-infinity,
//     quiet and signalling NaNs with payloads, subnormals and huge values.
enum class Values { kProbabilities, kWild };

inline const char *values_name(Values v) { return v == Values::kProbabilities ? "Probabilities" : "Wild"; }

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // A number of states: half the time one around the vector widths of the
  // kernels (remainders included), otherwise anything in 1..70.
  int states() {
    static const int kEdges[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70};
    if (uniform_int(0, 1) == 0) return kEdges[uniform_int(0, sizeof kEdges / sizeof kEdges[0] - 1)];
    return uniform_int(1, 70);
  }
  int positions() { return uniform_int(1, 40); }

  // One value as a bit pattern, drawn from the family `v`.
  std::uint64_t value(Values v) { return v == Values::kProbabilities ? bits(probability()) : wild(); }

  // A likelihood-like positive value spanning many orders of magnitude;
  // exactly zero now and then.
  double probability() {
    if (uniform_int(0, 49) == 0) return 0.0;
    return uniform(0.05, 1.0) * std::ldexp(1.0, -uniform_int(0, 30));
  }

  // How often wild() draws one of the special values instead of an ordinary
  // signed number; cases vary it so that some results stay finite.
  void set_special_rate(double rate) { special_rate_ = rate; }

  std::uint64_t wild() {
    if (uniform(0.0, 1.0) >= special_rate_) {
      const double x = uniform(-2.0, 2.0);
      return bits(uniform_int(0, 3) == 0 ? std::ldexp(x, uniform_int(-60, 60)) : x);
    }
    switch (uniform_int(0, 10)) {
      case 0: return bits(0.0);
      case 1: return bits(-0.0);
      case 2: return bits(INFINITY);
      case 3: return bits(-INFINITY);
      case 4: return 0x7ff8000000000000ULL | (payload() & 0x0007ffffffffffffULL);  // quiet NaN
      case 5: return 0x7ff0000000000000ULL | (payload() & 0x0007ffffffffffffULL) | 1;  // signalling NaN
      case 6: return 0xfff8000000000000ULL | (payload() & 0x0007ffffffffffffULL);  // negative quiet NaN
      case 7: return (payload() & 0x000fffffffffffffULL) | 1;  // positive subnormal
      case 8: return 0x8000000000000001ULL;  // the negative subnormal nearest zero
      case 9: return bits(uniform(-1.0, 1.0) * 1e300);
      default: return bits(uniform(-1.0, 1.0) * 1e-300);
    }
  }

  // Fills the in-range entries with family `v`.
  void fill(Rows &m, Values v) {
    for (int i = 0; i < m.nrow(); ++i)
      for (int j = 0; j < m.ncol(); ++j) m.set_bits(i, j, value(v));
  }
  void fill(Flat &a, Values v) {
    for (std::size_t k = 0; k < a.used(); ++k) a.set_bits(k, value(v));
  }

  // A stochastic matrix (each row sums to about 1) in row form, or with
  // family kWild anything at all.
  void fill_transitions(Rows &pi, Values v) {
    if (v == Values::kWild) return fill(pi, v);
    for (int i = 0; i < pi.nrow(); ++i) fill_distribution_row(pi, i);
  }
  void fill_distribution_row(Rows &m, int i) {
    double total = 0.0;
    for (int j = 0; j < m.ncol(); ++j) {
      const double x = uniform_int(0, 19) == 0 ? 0.0 : uniform(0.01, 1.0);
      m.set(i, j, x);
      total += x;
    }
    if (total == 0.0) {
      m.set(i, 0, 1.0);
      total = 1.0;
    }
    for (int j = 0; j < m.ncol(); ++j) m.set(i, j, m.get(i, j) / total);
  }

 private:
  std::uint64_t payload() { return rng_(); }
  std::mt19937_64 rng_;
  double special_rate_ = 0.25;
};

// Tests parameterised over the index of a compiled path (api.h).
class PathTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  const orvanet_test::Api &api() const {
    static const std::vector<orvanet_test::Api> paths = orvanet_test::compiled_paths();
    return paths.at(GetParam());
  }
};

inline std::size_t path_count() { return orvanet_test::compiled_paths().size(); }

inline std::string path_name(const ::testing::TestParamInfo<std::size_t> &info) {
  std::string name = orvanet_test::compiled_paths().at(info.param).name;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace core_test

#define CORE_INSTANTIATE_OVER_PATHS(Fixture) \
  INSTANTIATE_TEST_SUITE_P(Paths, Fixture, ::testing::Range<std::size_t>(0, core_test::path_count()), core_test::path_name)

#endif  // ORVANET_TESTS_CORE_TEST_H
