// digest.cpp - one golden digest of every output bit of the fourteen
// functions over a fixed, seeded set of cases.
//
// Every compiled instruction-set path (and the scalar reference, as one more
// table) runs the same cases; each path's digest is printed and must equal
// the digest committed in expected.txt, whatever the compiler, the
// optimisation level or the CPU.
//
// What is hashed: every element of every matrix a call writes or writes
// back, and every returned double. Copies (the conversions, the write-back of
// the entry points' inputs, the last row of Tau, a G that n == 1 leaves
// alone) are hashed as their exact 64-bit patterns. Computed values are
// hashed exactly too, except NaNs: which NaN an operation produces is not
// portable (x86 gives the default NaN with the sign bit set, aarch64 without,
// and when two NaNs meet the payload kept depends on operand order), so
// every computed NaN is hashed as one canonical pattern.
//
// Needs nothing but the compiler and the C++ standard library.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api.h"
#include "bits.h"
#include "reference.h"

#ifndef ORVANET_DIGEST_EXPECTED
#define ORVANET_DIGEST_EXPECTED ""
#endif

namespace {

using orvanet_test::Api;
using std::int32_t;
using std::uint64_t;

using Rng = orvanet_test::SplitMix64;
using orvanet_test::from_bits;
using orvanet_test::bits;

const uint64_t kCanonicalNaN = 0x7FF8000000000000ull;

bool is_nan_bits(uint64_t u) { return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u << 12) != 0; }

// FNV-1a over 64-bit words, fed least significant byte first so that the
// digest does not depend on the host's byte order.
struct Hash {
  uint64_t h = 0xCBF29CE484222325ull;
  void word(uint64_t u) {
    for (int b = 0; b < 8; ++b) {
      h ^= (u >> (8 * b)) & 0xFFu;
      h *= 0x100000001B3ull;
    }
  }
  void copy(double x) { word(bits(x)); }
  void computed(double x) {
    const uint64_t u = bits(x);
    word(is_nan_bits(u) ? kCanonicalNaN : u);
  }
};

// A row-pointer matrix owning its rows; at least one row and one column are
// allocated so that calls with empty dimensions still get valid addresses.
struct Mat {
  int32_t rows, cols;
  std::vector<std::vector<double>> data;
  std::vector<double *> ptrs;
  Mat(int32_t r, int32_t c, double fill)
      : rows(r < 1 ? 1 : r), cols(c < 1 ? 1 : c), data(rows, std::vector<double>(cols, fill)), ptrs(rows) {
    for (int32_t i = 0; i < rows; ++i) ptrs[i] = data[i].data();
  }
  double **m() { return ptrs.data(); }
  double &at(int32_t i, int32_t j) { return data[i][j]; }
};

enum Kind { kPlain, kStructuralZeros, kSpecials, kTiny, kHuge, kSigned, kKinds };

// One value of a case's inputs.
double value(Rng &r, Kind kind) {
  switch (kind) {
    case kPlain:
      return r.unit();
    case kStructuralZeros:
      return r.range(0, 3) == 0 ? 0.0 : r.unit();
    case kSpecials: {
      switch (r.range(0, 15)) {
        case 0:
          return from_bits(0x7FF0000000000000ull | (r.next() & 0x000FFFFFFFFFFFFFull) | 1u);  // NaN, any payload
        case 1:
          return from_bits(0xFFF8000000000000ull | (r.next() & 0x0007FFFFFFFFFFFFull));  // negative quiet NaN
        case 2:
          return -0.0;
        case 3:
          return 0.0;
        case 4:
          return r.range(0, 1) ? 1.0 / 0.0 : -1.0 / 0.0;
        case 5:
          return from_bits(r.next() & 0x000FFFFFFFFFFFFFull);  // subnormal (or +0)
        case 6:
          return -from_bits(1);  // smallest negative subnormal
        default:
          return r.unit();
      }
    }
    case kTiny:
      return r.unit() * 1e-300;
    case kHuge:
      return r.unit() * 1e300;
    case kSigned:
      return r.unit() - 0.5;
    default:
      return 0.0;
  }
}

// A column-major nrow x ncol array (at least one element).
std::vector<double> vect(Rng &r, Kind kind, int32_t nrow, int32_t ncol) {
  const int32_t size = (nrow < 1 ? 1 : nrow) * (ncol < 1 ? 1 : ncol);
  std::vector<double> v(static_cast<std::size_t>(size));
  for (double &x : v) x = value(r, kind);
  return v;
}

// Left-to-right transitions for the structural-zero cases: state i moves only
// to i or i + 1 (column-major K x K).
void left_to_right(std::vector<double> &pi, int32_t K) {
  for (int32_t i = 0; i < K; ++i)
    for (int32_t j = 0; j < K; ++j)
      if (j != i && j != i + 1) pi[static_cast<std::size_t>(i + j * K)] = 0.0;
}

void to_mat(const std::vector<double> &v, Mat &m, int32_t nrow, int32_t ncol) {
  for (int32_t i = 0; i < nrow; ++i)
    for (int32_t j = 0; j < ncol; ++j) m.at(i, j) = v[static_cast<std::size_t>(i + j * nrow)];
}

void hash_mat(Hash &h, Mat &m, bool computed) {
  for (auto &row : m.data)
    for (double x : row) computed ? h.computed(x) : h.copy(x);
}

void hash_vect(Hash &h, const std::vector<double> &v, bool computed) {
  for (double x : v) computed ? h.computed(x) : h.copy(x);
}

// Computed NaNs made canonical, so that a computed result can feed later
// copies without carrying a platform's NaN into the digest.
std::vector<double> canonical(std::vector<double> v) {
  for (double &x : v)
    if (x != x) x = from_bits(kCanonicalNaN);
  return v;
}

struct CaseShape {
  int32_t n, K;
  Kind kind;
};

CaseShape shape(Rng &r, int index) {
  CaseShape c;
  c.kind = static_cast<Kind>(index % kKinds);
  switch (index % 9) {
    case 0:
      c.n = 1;
      c.K = r.range(1, 12);
      break;
    case 1:
      c.n = r.range(2, 40);
      c.K = 1;
      break;
    case 2:
      c.n = r.range(-2, 40);
      c.K = r.range(-3, 0);  // no work at all
      break;
    case 3:
      c.n = r.range(-3, 0);  // entry points only: no work
      c.K = r.range(1, 8);
      break;
    case 4:
      c.n = r.range(40, 64);
      c.K = r.range(17, 40);
      break;
    default:
      c.n = r.range(2, 48);
      c.K = r.range(2, 24);
      break;
  }
  return c;
}

// The (start, end) of one sum: full, partial, or empty in either order.
void sum_range(Rng &r, int32_t K, int32_t &start, int32_t &end) {
  switch (r.range(0, 4)) {
    case 0:
      start = 0;
      end = K;
      break;
    case 1:
      start = r.range(0, K);
      end = start;
      break;
    case 2:
      start = r.range(0, K);
      end = start - r.range(1, 5);
      break;
    default:
      start = r.range(0, K - 1);
      end = r.range(start + 1, K);
      break;
  }
}

// Runs one case through every function of `api`, hashing into h. The inputs
// come only from the generator, never from a computed result, so every path
// sees the same inputs.
void run_case(const Api &api, uint64_t seed, int index, Hash &h) {
  Rng r{seed};
  const CaseShape c = shape(r, index);
  const int32_t n = c.n, K = c.K;
  const int32_t rows = n < 1 ? 1 : n;   // storage of the n-row matrices
  const int32_t cols = K < 1 ? 1 : K;  // storage of the K-column matrices

  std::vector<double> emis = vect(r, c.kind, rows, cols);
  std::vector<double> init = vect(r, c.kind, cols, 1);
  std::vector<double> pi = vect(r, c.kind, cols, cols);
  if (c.kind == kStructuralZeros) left_to_right(pi, cols);
  std::vector<double> fin = vect(r, c.kind, rows, cols);  // F as input of the backward family
  if (c.kind == kPlain || c.kind == kStructuralZeros) {
    // Realistic filtered probabilities: the reference's own F, NaN-free bits.
    ref::Forward(emis.data(), init.data(), pi.data(), rows, cols, fin.data());
    fin = canonical(fin);
  }

  // Marshalling, both directions, on the case's dimensions.
  {
    Mat m(rows, cols, -7.0);
    api.VectToMat(emis.data(), m.m(), K, n);
    hash_mat(h, m, false);
    std::vector<double> back(emis.size(), -9.0);
    api.MatToVect(m.m(), back.data(), K, n);
    hash_vect(h, back, false);
  }

  Mat E(rows, cols, 0.0), P(cols, cols, 0.0), FI(rows, cols, 0.0);
  to_mat(emis, E, rows, cols);
  to_mat(pi, P, cols, cols);
  to_mat(fin, FI, rows, cols);

  // Forward family on Mats.
  {
    h.computed(api.NormaliseF0(init.data(), E.m(), K));
    Mat F(rows, cols, -1.0);
    api.CalculF0(init.data(), E.m(), F.m(), K);
    hash_mat(h, F, true);
    api.CalculF(P.m(), E.m(), F.m(), K, n);
    hash_mat(h, F, true);
    for (int q = 0; q < 6; ++q) {
      int32_t start, end;
      sum_range(r, cols, start, end);
      const int32_t j = r.range(0, cols - 1), t = r.range(0, rows - 1);
      h.computed(api.sumFPi(P.m(), FI.m(), start, end, j, t));
      if (rows >= 2) h.computed(api.Normalise(P.m(), E.m(), FI.m(), K, r.range(1, rows - 1)));
    }
  }

  // Backward family on Mats.
  {
    Mat G(rows, cols, -2.0), Tau(rows, cols, -3.0);
    if (n >= 1) {
      api.CalculTauN(FI.m(), n, K, Tau.m());
      hash_mat(h, Tau, false);
    }
    for (int q = 0; q < 6; ++q) {
      int32_t start, end;
      sum_range(r, cols, start, end);
      const int32_t j = r.range(0, cols - 1), t = r.range(0, rows - 1);
      h.computed(api.sumFPi2(P.m(), FI.m(), start, end, j, t));
      h.computed(api.CalculSommeTau(P.m(), FI.m(), E.m(), start, end, j, t));
    }
    api.CalculG(P.m(), FI.m(), K, n, G.m());
    hash_mat(h, G, true);
    Mat G2(rows, cols, -4.0);
    api.CalculTau(P.m(), FI.m(), K, n, G2.m(), Tau.m());
    hash_mat(h, G2, true);
    hash_mat(h, Tau, true);
  }

  // The entry points on column-major arrays; their outputs start as NaN so
  // that an output read before it is written shows.
  {
    std::vector<double> e = emis, p = pi, f(emis.size(), from_bits(0x7FF4000000000001ull));
    api.Forward(e.data(), init.data(), p.data(), &n, &K, f.data());
    hash_vect(h, e, false);
    hash_vect(h, p, false);
    hash_vect(h, f, true);
  }
  {
    std::vector<double> f = fin, p = pi, tau(fin.size(), -5.0), g(fin.size(), from_bits(0x7FF0000000000123ull));
    api.Backward(f.data(), p.data(), &n, &K, tau.data(), g.data());
    hash_vect(h, f, false);
    hash_vect(h, p, false);
    // Row n-1 of Tau is a copy of F, the other rows are computed.
    for (int32_t j = 0; j < cols; ++j)
      for (int32_t i = 0; i < rows; ++i) {
        const double x = tau[static_cast<std::size_t>(i + j * rows)];
        i == n - 1 ? h.copy(x) : h.computed(x);
      }
    hash_vect(h, g, n >= 2);
  }
  if (index % 4 == 0) {
    // One array passed as both F and Tau ends holding Tau.
    std::vector<double> ft = fin, p = pi, g(fin.size(), 0.0);
    api.Backward(ft.data(), p.data(), &n, &K, ft.data(), g.data());
    hash_vect(h, ft, true);
    hash_vect(h, g, true);
  }
}

const int kCases = 360;
const uint64_t kSeed = 0x0DDBA11C0FFEE123ull;

uint64_t digest_of(const Api &api) {
  Hash h;
  Rng seeds{kSeed};
  for (int i = 0; i < kCases; ++i) run_case(api, seeds.next(), i, h);
  return h.h;
}

}  // namespace

int main(int argc, char **argv) {
  const bool print_only = argc > 1 && std::strcmp(argv[1], "--print") == 0;
  std::vector<Api> apis = orvanet_test::compiled_paths();
  apis.push_back(orvanet_test::reference_api());

  char expected[32] = {0};
  std::snprintf(expected, sizeof expected, "%s", ORVANET_DIGEST_EXPECTED);
  bool ok = true;
  char first[32] = {0};
  for (const Api &api : apis) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest_of(api)));
    if (first[0] == 0) std::snprintf(first, sizeof first, "%s", hex);
    const bool match = std::strcmp(hex, expected) == 0;
    ok = ok && match;
    std::printf("%-12s %s %s\n", api.name, hex, match ? "ok" : "MISMATCH");
  }
  std::printf("cases %d, paths %zu\n", kCases, apis.size() - 1);
  std::printf("digest %s\n", first);
  if (print_only) return 0;
  if (!ok) {
    std::printf("expected %s (tests/digest/expected.txt)\n", expected);
    return 1;
  }
  return 0;
}
