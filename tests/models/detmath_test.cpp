// detmath_test.cpp - det_log, det_exp and det_log_factorial against long
// double references, at their special values, in their ordering, and bit
// for bit against golden values.
//
// Contents: the ulp error, the accuracy sweeps (a table of regions of each
// function's domain), special values, monotonicity across the points where
// the reduction changes, the round trip exp(log(x)), the log factorial, and
// golden bits and digests (which must hold on every machine).
//
// The sweeps print the largest error they meet. Their inputs come from
// splitmix64 through bit manipulation only, so every platform sweeps the
// same points.
#include "detmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"

namespace {

using orvanet_models::det_exp;
using orvanet_models::det_log;
using orvanet_models::det_log_factorial;
using orvanet_test::bits;
using orvanet_test::from_bits;
using orvanet_test::SplitMix64;
using std::uint64_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Whether long double arithmetic really carries more bits than double: the
// type may be wider on paper, yet run at double precision (valgrind, for
// one, emulates x87 arithmetic in doubles), so this is asked at run time.
bool extended_long_double() {
  if (LDBL_MANT_DIG < 64) return false;
  volatile long double one = 1.0L, tiny = 0x1p-60L;
  return one + tiny != one;
}

// |got - exact| in units of the last place of the exact value (2^-1074
// for results in the subnormal range); 0 when both round to the same
// infinity, +inf when only one is infinite.
double ulp_error(double got, long double exact) {
  const double rounded = static_cast<double>(exact);
  if (std::isinf(got) || std::isinf(rounded)) return got == rounded ? 0.0 : kInf;
  if (exact == 0.0L) return got == 0.0 ? 0.0 : kInf;
  int e;
  std::frexp(std::fabs(exact), &e);  // |exact| in [2^(e-1), 2^e)
  const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

// a double in [0, 1) from 53 random bits
double unit(uint64_t u) { return static_cast<double>(u >> 11) * 0x1p-53; }
// m in [lo, lo + 1) times 2^(e0 + (0..span-1)), from two draws taken in
// this order (not as two arguments, whose order is unspecified)
double scaled(SplitMix64 &g, double lo, int e0, int span) {
  const double m = lo + unit(g.next());
  const int e = e0 + static_cast<int>(g.next() % static_cast<uint64_t>(span));
  return std::ldexp(m, e);
}

struct Sweep {
  const char *name;
  bool is_log;  // det_log against logl, else det_exp against expl
  long count;
  std::function<double(long, SplitMix64 &)> input;  // the i-th input
};

double ln2_over_128_times(double n) {
  return static_cast<double>(n * 0.693147180559945309417232121458176568L / 128);
}

std::vector<Sweep> sweeps() {
  return {
      {"log, every positive finite double", true, 2000000,
       [](long, SplitMix64 &g) { return from_bits((g.next() >> 1) % 0x7ff0000000000000ULL); }},
      {"log, subnormals", true, 200000,
       [](long, SplitMix64 &g) { return from_bits(1 + g.next() % 0x000fffffffffffffULL); }},
      {"log, within 2^-60..1 of 1", true, 1000000,
       [](long i, SplitMix64 &g) {
         const double d = scaled(g, 0.0, -60, 61);
         return i % 2 ? 1.0 + d : 1.0 - d / 2;
       }},
      {"log, [1/2, 2]", true, 1000000,
       [](long, SplitMix64 &g) { return 0.5 + 1.5 * unit(g.next()); }},
      // 256 doubles on each side of every boundary between table entries,
      // in five binades (subnormal, just normal, below 1, at 1, the top)
      {"log, table boundaries", true, 5 * 128 * 512,
       [](long i, SplitMix64 &) {
         const int binade[5] = {-1070, -1022, -1, 0, 1022};
         const uint64_t top = static_cast<uint64_t>(1023 + binade[i / (128 * 512)]) << 52;
         const uint64_t edge = top + (static_cast<uint64_t>((i / 512) % 128) << 45);
         return from_bits(edge + static_cast<uint64_t>(i % 512) - 256);
       }},
      {"exp, [-746, 710]", false, 2000000,
       [](long, SplitMix64 &g) { return -746.0 + 1456.0 * unit(g.next()); }},
      {"exp, within 2^-80..1 of 0", false, 1000000,
       [](long i, SplitMix64 &g) {
         return i % 2 ? scaled(g, 0.0, -80, 81) : -scaled(g, 0.0, -80, 81);
       }},
      {"exp, subnormal results", false, 500000,
       [](long, SplitMix64 &g) { return -745.2 + 36.8 * unit(g.next()); }},
      {"exp, near overflow", false, 500000,
       [](long, SplitMix64 &g) { return 700.0 + 9.79 * unit(g.next()); }},
      // x N / ln2 close to n + 1/2, where the reduction picks its k: r is
      // largest there, and its rounding may pick either k
      {"exp, reduction ties", false, 400000,
       [](long i, SplitMix64 &g) {
         const double n = static_cast<double>(static_cast<long>(g.next() % 268000) - 137500) + 0.5;
         double x = ln2_over_128_times(n);
         for (long j = i % 17 - 8; j != 0; j += j < 0 ? 1 : -1)
           x = std::nextafter(x, j < 0 ? -kInf : kInf);
         return x;
       }},
  };
}

TEST(DetMathAccuracy, WithinOneUlpOverEveryRegion) {
  if (!extended_long_double()) GTEST_SKIP() << "the reference needs long double arithmetic wider than double";
  for (const Sweep &s : sweeps()) {
    SplitMix64 g{0x5eed0000u + static_cast<uint64_t>(s.count)};
    double worst = 0.0, worst_x = 0.0;
    for (long i = 0; i < s.count; ++i) {
      const double x = s.input(i, g);
      const long double xl = x;
      const double err =
          s.is_log ? ulp_error(det_log(x), std::log(xl)) : ulp_error(det_exp(x), std::exp(xl));
      if (err > worst) {
        worst = err;
        worst_x = x;
      }
    }
    std::printf("[ accuracy ] %-36s max %.4f ulp (at %a), %ld inputs\n", s.name, worst, worst_x,
                s.count);
    EXPECT_LT(worst, 1.0) << s.name << ", at x = " << std::hexfloat << worst_x;
  }
}

struct Special {
  const char *what;
  double (*fn)(double);
  double x, expected;
};

TEST(DetMath, SpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Special cases[] = {
      {"log(+0)", det_log, 0.0, -kInf},
      {"log(-0)", det_log, -0.0, -kInf},
      {"log(1)", det_log, 1.0, 0.0},
      {"log(-1)", det_log, -1.0, nan},
      {"log(-smallest subnormal)", det_log, -0x1p-1074, nan},
      {"log(-inf)", det_log, -kInf, nan},
      {"log(+inf)", det_log, kInf, kInf},
      {"log(2)", det_log, 2.0, 0x1.62e42fefa39efp-1},
      {"log(smallest subnormal)", det_log, 0x1p-1074, -0x1.74385446d71c3p+9},
      {"log(smallest normal)", det_log, 0x1p-1022, -0x1.6232bdd7abcd2p+9},
      {"log(largest double)", det_log, DBL_MAX, 0x1.62e42fefa39efp+9},
      {"log(1 - 2^-53)", det_log, 0x1.fffffffffffffp-1, -0x1p-53},
      {"log(1 + 2^-52)", det_log, 0x1.0000000000001p+0, 0x1.fffffffffffffp-53},
      {"exp(+0)", det_exp, 0.0, 1.0},
      {"exp(-0)", det_exp, -0.0, 1.0},
      {"exp(smallest subnormal)", det_exp, 0x1p-1074, 1.0},
      {"exp(1)", det_exp, 1.0, 0x1.5bf0a8b145769p+1},
      {"exp(-inf)", det_exp, -kInf, 0.0},
      {"exp(+inf)", det_exp, kInf, kInf},
      {"exp(largest finite result)", det_exp, 0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},
      {"exp(next up: overflows)", det_exp, 0x1.62e42fefa39f0p+9, kInf},
      {"exp(710)", det_exp, 710.0, kInf},
      {"exp(largest double)", det_exp, DBL_MAX, kInf},
      {"exp(log of the smallest normal)", det_exp, -0x1.6232bdd7abcd2p+9, 0x1.000000000007cp-1022},
      {"exp(smallest subnormal result)", det_exp, -0x1.74910d52d3051p+9, 0x1p-1074},
      {"exp(next down: underflows)", det_exp, -0x1.74910d52d3052p+9, 0.0},
      {"exp(-746)", det_exp, -746.0, 0.0},
      {"exp(-largest double)", det_exp, -DBL_MAX, 0.0},
      {"exp(512)", det_exp, 512.0, 0x1.9476504ba852ep+738},
      {"exp(-512)", det_exp, -512.0, 0x1.44109edb20931p-739},
  };
  for (const Special &c : cases) {
    const double got = c.fn(c.x);
    // zeros compare by sign too; invalid arguments give the one quiet NaN
    EXPECT_EQ(bits(got), bits(c.expected)) << c.what << " = " << std::hexfloat << got;
  }
  // a NaN argument comes back as it is, payload and sign included
  for (uint64_t nan_bits : {0x7ff8000000000123ULL, 0xfff8000000000000ULL, 0x7ff0000000000001ULL}) {
    EXPECT_EQ(bits(det_log(from_bits(nan_bits))), nan_bits);
    EXPECT_EQ(bits(det_exp(from_bits(nan_bits))), nan_bits);
  }
}

struct Stretch {
  const char *what;
  double (*fn)(double);
  double centre;
  int half_width;  // doubles on each side
};

// Within 1 ulp does not imply order; these are the places where a change of
// table entry, of k, or of path could break it.
TEST(DetMath, MonotoneAcrossReductionBoundaries) {
  std::vector<Stretch> runs = {
      {"log around 1", det_log, 1.0, 1 << 17},
      {"log around the smallest normal", det_log, 0x1p-1022, 4096},
      {"exp around 0", det_exp, 0.0, 1 << 17},
      {"exp around -512", det_exp, -512.0, 4096},
      {"exp around 512", det_exp, 512.0, 4096},
      {"exp around its subnormal switch", det_exp, -0x1.6232bdd7abcd2p+9, 4096},
  };
  for (int i = 0; i < 128; ++i)  // each boundary between log table entries, below and above 1
    for (int top : {0x3fe, 0x3ff})
      runs.push_back(
          {"log at a table boundary", det_log,
           from_bits((static_cast<uint64_t>(top) << 52) + (static_cast<uint64_t>(i) << 45)), 64});
  for (int n = -2000; n <= 2000; ++n)  // where the exponential's k steps
    runs.push_back({"exp where k steps", det_exp, ln2_over_128_times(n + 0.5), 64});
  for (const Stretch &r : runs) {
    double x = r.centre;
    for (int i = 0; i < r.half_width; ++i) x = std::nextafter(x, -kInf);
    double prev = r.fn(x);
    for (int i = 0; i < 2 * r.half_width; ++i) {
      x = std::nextafter(x, kInf);
      const double y = r.fn(x);
      ASSERT_GE(y, prev) << r.what << ", at x = " << std::hexfloat << x;
      prev = y;
    }
  }
  EXPECT_LT(det_log(std::nextafter(1.0, 0.0)), 0.0);
  EXPECT_GT(det_log(std::nextafter(1.0, 2.0)), 0.0);
}

// e^(log x) = x to the error that log's last bit carries through e^.
TEST(DetMath, ExpOfLogRoundTrips) {
  SplitMix64 g{77};
  for (int i = 0; i < 200000; ++i) {
    const double x = scaled(g, 1.0, -1000, 2000);
    const double l = det_log(x);
    const double rel = std::fabs(det_exp(l) - x) / x;
    ASSERT_LE(rel, (std::fabs(l) + 1.0) * 0x1p-52) << std::hexfloat << x;
    const double t = -700.0 + 1400.0 * unit(g.next());
    ASSERT_LE(std::fabs(det_log(det_exp(t)) - t), 0x1p-52 + std::fabs(t) * 0x1p-52)
        << std::hexfloat << t;
  }
}

TEST(DetLogFactorial, WithinTwoAndAHalfUlp) {
  if (!extended_long_double()) GTEST_SKIP() << "the reference needs long double arithmetic wider than double";
  double worst = 0.0, worst_k = 0.0;
  auto check = [&](double k) {
    const double err =
        ulp_error(det_log_factorial(k), std::lgamma(static_cast<long double>(k) + 1.0L));
    if (err > worst) {
      worst = err;
      worst_k = k;
    }
  };
  for (int k = 0; k <= 100000; ++k) check(k);
  SplitMix64 g{2718};
  for (int i = 0; i < 300000; ++i)  // integers of 9 to 62 bits
    check(std::floor(scaled(g, 1.0, 8, 54)));
  std::printf("[ accuracy ] log factorial: max %.4f ulp (at k = %.17g)\n", worst, worst_k);
  EXPECT_LT(worst, 2.5) << "at k = " << worst_k;
  // the table's values are correctly rounded
  for (int k = 0; k < 256; ++k)
    EXPECT_EQ(det_log_factorial(k), static_cast<double>(std::lgamma(k + 1.0L))) << "k = " << k;
}

TEST(DetLogFactorial, ExactAndInvalidArguments) {
  const struct {
    double k, expected;
  } cases[] = {
      {0.0, 0.0},
      {-0.0, 0.0},
      {1.0, 0.0},
      {kInf, kInf},
      {-1.0, NAN},
      {-kInf, NAN},
      {0.5, NAN},
      {255.5, NAN},
      {256.5, NAN},
      {1e6 + 0.5, NAN},
      {0x1.fffffffffffffp51, NAN},
      {NAN, NAN},
  };
  for (const auto &c : cases) {
    const double got = det_log_factorial(c.k);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << "k = " << c.k;
    else
      EXPECT_EQ(bits(got), bits(c.expected)) << "k = " << c.k;
  }
  // from 2^52 on every double is an integer
  EXPECT_TRUE(std::isfinite(det_log_factorial(0x1p52)));
  EXPECT_TRUE(std::isfinite(det_log_factorial(0x1p60 + 0x1p9)));
}

// Golden bits: the values below were produced once; every compiler, option
// and CPU must reproduce them exactly. A digest covers many more inputs.
uint64_t digest(double (*fn)(double), double (*input)(SplitMix64 &), int n) {
  SplitMix64 g{0xd16e57};
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the 64-bit patterns
  for (int i = 0; i < n; ++i) {
    uint64_t b = bits(fn(input(g)));
    for (int byte = 0; byte < 8; ++byte, b >>= 8) h = (h ^ (b & 0xff)) * 0x100000001b3ULL;
  }
  return h;
}

TEST(DetMathGolden, SameBitsEverywhere) {
  const struct {
    double (*fn)(double);
    double x;
    uint64_t expected;
  } golden[] = {
      {det_log, 0.1, 0xc0026bb1bbb55515ULL},
      {det_log, 0.7, 0xbfd6d3c324e13f50ULL},
      {det_log, 1.0009765625, 0x3f4ffc00aa8ab110ULL},
      {det_log, 3.3e-310, 0xc08644dc121474a4ULL},
      {det_log, 12345.678, 0x4022d79559791e31ULL},
      {det_log, 6.02214076e23, 0x404b60a08fb35901ULL},
      {det_exp, -0.1, 0x3fecf46d99d52b3aULL},
      {det_exp, 0.7, 0x40001c2a61268987ULL},
      {det_exp, 1e-9, 0x3ff000000044b830ULL},
      {det_exp, -740.5, 0x0000000000000033ULL},
      {det_exp, 88.7, 0x47ef4705bbffae5cULL},
      {det_exp, 709.0, 0x7fdd422d2be5dc9bULL},
      {det_log_factorial, 7.0, 0x40210ce1f32dcc30ULL},
      {det_log_factorial, 300.0, 0x40961b9f9720c499ULL},
      {det_log_factorial, 1e9, 0x42125e649ce0e86eULL},
  };
  for (const auto &c : golden)
    EXPECT_EQ(bits(c.fn(c.x)), c.expected) << std::hexfloat << c.x << " gives " << c.fn(c.x);

  auto any_positive = [](SplitMix64 &g) {
    return from_bits((g.next() >> 1) % 0x7ff0000000000000ULL);
  };
  auto around_one = [](SplitMix64 &g) { return 0.5 + 1.5 * unit(g.next()); };
  auto exp_range = [](SplitMix64 &g) { return -746.0 + 1456.0 * unit(g.next()); };
  auto small = [](SplitMix64 &g) { return (unit(g.next()) - 0.5) * 0x1p-6; };
  auto counts = [](SplitMix64 &g) { return static_cast<double>(g.next() % 100000); };
  EXPECT_EQ(digest(det_log, any_positive, 100000), 0x4849034233959757ULL);
  EXPECT_EQ(digest(det_log, around_one, 100000), 0xeee8c669ebfe66f9ULL);
  EXPECT_EQ(digest(det_exp, exp_range, 100000), 0xf37ca596a558afe9ULL);
  EXPECT_EQ(digest(det_exp, small, 100000), 0xc452490f3b771d23ULL);
  EXPECT_EQ(digest(det_log_factorial, counts, 100000), 0x2d84f0418203dc9eULL);
}

}  // namespace
