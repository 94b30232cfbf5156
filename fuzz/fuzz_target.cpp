// fuzz_target.cpp - libFuzzer target: every one of the fourteen functions,
// on every compiled instruction-set path, held against the scalar reference.
// The reference runs once per input; each path's results are held against
// its results.
//
// Input layout (missing bytes read as 0):
//   byte 0        n: below 224, byte % 20 - 4 (-4 .. 15); from 224 up,
//                 16 .. 64
//   byte 1        K: below 224, byte % 12 - 4 (-4 .. 7); from 224 up, 8 .. 40
//                 (small chains are the common case: they run fastest)
//   byte 2        flags: bit 0 left-to-right Pi (structural zeros),
//                 bit 1 zeros in G and F inputs, bits 2-3 scale of the values
//                 (plain, tiny, huge, signed), bit 4 Backward with F as Tau,
//                 bit 5 Backward with F as G
//   bytes 3-10    seed of the bulk values
//   bytes 11-26   four sums: start, end, j, t (one byte each), mapped into
//                 the contract: either an empty range (start >= end, any
//                 values) or 0 <= start < end <= K
//   then          overrides, 4 or 12 bytes each: matrix, index (2 bytes),
//                 kind of value, and for some kinds 8 bytes of bits: NaNs
//                 with payloads (quiet and signalling, either sign), signed
//                 zeros, infinities, subnormals, any bit pattern
//
// Comparison: copies and untouched elements must keep their exact bits;
// a computed value must have the reference's bits, except that any NaN
// matches any NaN (which payload a NaN carries when NaNs of two payloads
// meet is not promised: see orvanet.h).
// A mismatch prints what differs and aborts, so libFuzzer keeps the input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api.h"
#include "bits.h"
#include "reference.h"

namespace {

using orvanet_test::Api;
using std::int32_t;
using std::uint64_t;
using std::uint8_t;

struct Reader {
  const uint8_t *p;
  std::size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint64_t u64() {
    uint64_t u = 0;
    for (int b = 0; b < 8; ++b) u |= static_cast<uint64_t>(byte()) << (8 * b);
    return u;
  }
};

using Rng = orvanet_test::SplitMix64;
using orvanet_test::bits;
using orvanet_test::from_bits;

// The comparisons of results are not what the fuzzer should steer by, and
// tracing each of their 64-bit compares would cost most of the run time.
#if defined(__clang__)
#define NOT_TRACED __attribute__((no_sanitize("coverage")))
#else
#define NOT_TRACED
#endif

// Context of the current comparison, printed on a mismatch.
struct Where {
  const char *path;
  int32_t n, K;
};
Where where;

[[noreturn]] void mismatch(const char *what, long index, double got, double want) {
  std::fprintf(stderr, "MISMATCH path %s n %d K %d: %s [%ld]: got %016llx want %016llx\n", where.path, where.n,
               where.K, what, index, static_cast<unsigned long long>(bits(got)),
               static_cast<unsigned long long>(bits(want)));
  std::abort();
}

NOT_TRACED void exact(const char *what, long index, double got, double want) {
  if (bits(got) != bits(want)) mismatch(what, index, got, want);
}
NOT_TRACED void computed(const char *what, long index, double got, double want) {
  if (bits(got) != bits(want) && !(std::isnan(got) && std::isnan(want))) mismatch(what, index, got, want);
}

// A row-pointer matrix; every row is an allocation of its own of exactly
// `cols` doubles, so that AddressSanitizer sees any access past its end.
struct Mat {
  int32_t rows, cols;
  std::vector<std::vector<double>> data;
  std::vector<double *> ptrs;
  Mat(int32_t r, int32_t c) : rows(r), cols(c), data(r, std::vector<double>(c)), ptrs(r) {
    for (int32_t i = 0; i < r; ++i) ptrs[i] = data[i].data();
  }
  Mat(const Mat &o) : rows(o.rows), cols(o.cols), data(o.data), ptrs(o.rows) {
    for (int32_t i = 0; i < rows; ++i) ptrs[i] = data[i].data();
  }
  Mat &operator=(const Mat &o) {
    rows = o.rows;
    cols = o.cols;
    data = o.data;
    ptrs.resize(rows);
    for (int32_t i = 0; i < rows; ++i) ptrs[i] = data[i].data();
    return *this;
  }
  double **m() { return ptrs.data(); }
};

// Mats compared element by element; rows [lo, hi) are computed, the others
// must keep their exact bits.
NOT_TRACED void compare(const char *what, const Mat &got, const Mat &want, int32_t lo, int32_t hi) {
  for (int32_t i = 0; i < got.rows; ++i)
    for (int32_t j = 0; j < got.cols; ++j) {
      const long index = static_cast<long>(i) * got.cols + j;
      if (i >= lo && i < hi)
        computed(what, index, got.data[i][j], want.data[i][j]);
      else
        exact(what, index, got.data[i][j], want.data[i][j]);
    }
}

// Column-major arrays; rows [lo, hi) of the nrow-row matrix are computed.
NOT_TRACED void compare(const char *what, const std::vector<double> &got, const std::vector<double> &want, int32_t nrow,
             int32_t lo, int32_t hi) {
  for (std::size_t k = 0; k < got.size(); ++k) {
    const int32_t row = static_cast<int32_t>(k % static_cast<std::size_t>(nrow));
    if (row >= lo && row < hi)
      computed(what, static_cast<long>(k), got[k], want[k]);
    else
      exact(what, static_cast<long>(k), got[k], want[k]);
  }
}

void to_mat(const std::vector<double> &v, Mat &m) {
  for (int32_t i = 0; i < m.rows; ++i)
    for (int32_t j = 0; j < m.cols; ++j) m.data[i][j] = v[static_cast<std::size_t>(i + j * m.rows)];
}

// One special value from the input.
double special(Reader &in) {
  const uint8_t kind = in.byte();
  const bool negative = (kind & 0x80) != 0;
  double x;
  switch (kind & 0x0F) {
    case 0:  // NaN, quiet or signalling, with a payload
      x = from_bits(0x7FF0000000000000ull | ((in.u64() & 0x000FFFFFFFFFFFFFull) | 1u));
      break;
    case 1:
      x = 0.0;
      break;
    case 2:
      x = HUGE_VAL;
      break;
    case 3:  // subnormal
      x = from_bits((in.u64() & 0x000FFFFFFFFFFFFFull) | 1u);
      break;
    case 4:  // any bit pattern
      return from_bits(in.u64());
    case 5:
      x = 1.7976931348623157e308;
      break;
    case 6:
      x = 2.2250738585072014e-308;  // smallest normal
      break;
    case 7:
      x = 1.0;
      break;
    default:
      x = static_cast<double>(kind & 0x0F) / 16.0;
      break;
  }
  return negative ? -x : x;
}

struct Sum {
  int32_t start, end, j, t;
};

// A sum's arguments inside the contract for K states and `rows` positions.
Sum decode_sum(Reader &in, int32_t K, int32_t rows) {
  const int8_t a = static_cast<int8_t>(in.byte()), b = static_cast<int8_t>(in.byte());
  const uint8_t j = in.byte(), t = in.byte();
  const int32_t cols = K < 1 ? 1 : K;
  Sum s;
  if (K < 1 || (a & 1)) {
    // Empty: start >= end, any values, even far outside the matrices.
    s.start = a;
    s.end = a - (b & 0x7F);
    if (a & 2) s.start = s.end = b;
  } else {
    s.start = static_cast<uint8_t>(a) % K;
    s.end = s.start + 1 + static_cast<uint8_t>(b) % (K - s.start);
  }
  s.j = j % cols;
  s.t = t % rows;
  return s;
}

struct Inputs {
  int32_t n, K, rows, cols;
  uint8_t flags;
  std::vector<double> emis, init, pi, f, tau, g;  // column-major
  Sum sums[4];
};

Inputs decode(const uint8_t *data, std::size_t size) {
  Reader in{data, size};
  Inputs x;
  const uint8_t nb = in.byte(), kb = in.byte();
  x.n = nb < 224 ? nb % 20 - 4 : 16 + (nb - 224) * 48 / 31;
  x.K = kb < 224 ? kb % 12 - 4 : 8 + (kb - 224) * 32 / 31;
  x.rows = x.n < 1 ? 1 : x.n;
  x.cols = x.K < 1 ? 1 : x.K;
  x.flags = in.byte();
  Rng r{in.u64()};
  for (Sum &s : x.sums) s = decode_sum(in, x.K, x.rows);

  const int scale = (x.flags >> 2) & 3;
  auto bulk = [&](std::size_t count, bool zeros) {
    std::vector<double> v(count);
    for (double &e : v) {
      double u = r.unit();
      if (scale == 1) u *= 1e-300;
      if (scale == 2) u *= 1e300;
      if (scale == 3) u -= 0.5;
      if (zeros && (r.next() & 3) == 0) u = 0.0;
      e = u;
    }
    return v;
  };
  const std::size_t nk = static_cast<std::size_t>(x.rows) * x.cols;
  const bool zeros = (x.flags & 2) != 0;
  x.emis = bulk(nk, false);
  x.init = bulk(x.cols, false);
  x.pi = bulk(static_cast<std::size_t>(x.cols) * x.cols, false);
  x.f = bulk(nk, zeros);
  x.tau = bulk(nk, zeros);
  x.g = bulk(nk, zeros);
  if (x.flags & 1)
    for (int32_t i = 0; i < x.cols; ++i)
      for (int32_t j = 0; j < x.cols; ++j)
        if (j != i && j != i + 1) x.pi[static_cast<std::size_t>(i + j * x.cols)] = 0.0;

  std::vector<double> *targets[] = {&x.emis, &x.init, &x.pi, &x.f, &x.tau, &x.g};
  while (in.left > 0) {
    std::vector<double> &v = *targets[in.byte() % 6];
    const std::size_t index = (static_cast<std::size_t>(in.byte()) | static_cast<std::size_t>(in.byte()) << 8) % v.size();
    v[index] = special(in);
  }
  return x;
}

// Every output of one input through one table of the fourteen functions,
// with the rows of each that are computed (the others are copies, or left
// alone, and must keep their exact bits).
struct Results {
  Mat vtm, f0, cf, tn, g, ct_g, ct_tau;
  std::vector<double> mtv, sums;
  std::vector<double> fw_emis, fw_pi, fw_init, fw_f;
  std::vector<double> bw_f, bw_pi, bw_tau, bw_g;
  std::vector<double> as_tau, as_tau_g, as_g_tau, as_g;  // F passed as Tau, F passed as G
  bool tau_n_run;
  explicit Results(const Inputs &x)
      : vtm(x.rows, x.cols), f0(x.rows, x.cols), cf(x.rows, x.cols), tn(x.rows, x.cols), g(x.rows, x.cols),
        ct_g(x.rows, x.cols), ct_tau(x.rows, x.cols), tau_n_run(false) {}
};

Results run(const Api &api, const Inputs &x) {
  const int32_t n = x.n, K = x.K, rows = x.rows;
  Results r(x);
  Mat E(rows, x.cols), P(x.cols, x.cols), Fin(rows, x.cols), TauIn(rows, x.cols), GIn(rows, x.cols);
  to_mat(x.emis, E);
  to_mat(x.pi, P);
  to_mat(x.f, Fin);
  to_mat(x.tau, TauIn);
  to_mat(x.g, GIn);

  // Marshalling.
  r.vtm = Mat(TauIn);
  api.VectToMat(x.emis.data(), r.vtm.m(), K, n);
  r.mtv = x.g;
  api.MatToVect(Fin.m(), r.mtv.data(), K, n);

  // Forward family. CalculF starts, on every table, from the reference's
  // row 0, so that it is held on its own.
  r.sums.push_back(api.NormaliseF0(x.init.data(), E.m(), K));
  r.f0 = Mat(TauIn);
  api.CalculF0(x.init.data(), E.m(), r.f0.m(), K);
  r.cf = Mat(TauIn);
  ref::CalculF0(x.init.data(), E.m(), r.cf.m(), K);
  api.CalculF(P.m(), E.m(), r.cf.m(), K, n);
  for (const Sum &s : x.sums) {
    r.sums.push_back(api.sumFPi(P.m(), Fin.m(), s.start, s.end, s.j, s.t));
    r.sums.push_back(api.sumFPi2(P.m(), Fin.m(), s.start, s.end, s.j, s.t));
    r.sums.push_back(api.CalculSommeTau(P.m(), TauIn.m(), GIn.m(), s.start, s.end, s.j, s.t));
    if (n >= 2) r.sums.push_back(api.Normalise(P.m(), E.m(), Fin.m(), K, 1 + s.t % (n - 1)));
  }

  // Backward family.
  r.tn = Mat(TauIn);
  r.tau_n_run = n >= 1 || K <= 0;
  if (r.tau_n_run) api.CalculTauN(Fin.m(), n, K, r.tn.m());
  r.g = Mat(GIn);
  api.CalculG(P.m(), Fin.m(), K, n, r.g.m());
  r.ct_g = Mat(GIn);
  r.ct_tau = Mat(TauIn);
  api.CalculTau(P.m(), Fin.m(), K, n, r.ct_g.m(), r.ct_tau.m());

  // Entry points, on column-major arrays; Init, n and K are only read.
  r.fw_emis = x.emis;
  r.fw_pi = x.pi;
  r.fw_init = x.init;
  r.fw_f = x.tau;
  api.Forward(r.fw_emis.data(), r.fw_init.data(), r.fw_pi.data(), &n, &K, r.fw_f.data());
  r.bw_f = x.f;
  r.bw_pi = x.pi;
  r.bw_tau = x.tau;
  r.bw_g = x.g;
  api.Backward(r.bw_f.data(), r.bw_pi.data(), &n, &K, r.bw_tau.data(), r.bw_g.data());
  // One array passed as F and as Tau (or G) ends holding Tau (or G),
  // computed from the incoming F.
  if (x.flags & 0x10) {
    std::vector<double> p = x.pi;
    r.as_tau = x.f;
    r.as_tau_g = x.g;
    api.Backward(r.as_tau.data(), p.data(), &n, &K, r.as_tau.data(), r.as_tau_g.data());
  }
  if (x.flags & 0x20) {
    std::vector<double> p = x.pi;
    r.as_g = x.f;
    r.as_g_tau = x.tau;
    api.Backward(r.as_g.data(), p.data(), &n, &K, r.as_g_tau.data(), r.as_g.data());
  }
  return r;
}

// Holds a table's results against the reference's.
void check(const Results &got, const Results &want, const Inputs &x) {
  const int32_t n = x.n, rows = x.rows, cols = x.cols;
  const bool work = x.K >= 1;
  const int32_t last = n >= 1 ? n - 1 : 0;
  const int32_t f_rows = work && n >= 1 ? n : 0;   // rows of F computed
  const int32_t g_rows = work && n >= 2 ? n : 0;   // rows of G computed
  const int32_t tau_rows = work && n >= 1 ? last : 0;  // rows of Tau computed by Backward

  compare("VectToMat", got.vtm, want.vtm, 0, 0);
  compare("MatToVect", got.mtv, want.mtv, rows, 0, 0);
  for (std::size_t k = 0; k < got.sums.size(); ++k) computed("returned sum", static_cast<long>(k), got.sums[k], want.sums[k]);
  compare("CalculF0", got.f0, want.f0, 0, work ? 1 : 0);
  compare("CalculF", got.cf, want.cf, 1, work ? n : 0);
  if (got.tau_n_run) compare("CalculTauN", got.tn, want.tn, 0, 0);
  compare("CalculG", got.g, want.g, 0, work && n >= 2 ? n : 0);
  compare("CalculTau G", got.ct_g, want.ct_g, 0, work && n >= 2 ? n : 0);
  compare("CalculTau Tau", got.ct_tau, want.ct_tau, 0, work && n >= 2 ? n - 1 : 0);

  compare("Forward Emis", got.fw_emis, x.emis, rows, 0, 0);
  compare("Forward Pi", got.fw_pi, x.pi, cols, 0, 0);
  compare("Forward Init", got.fw_init, x.init, cols, 0, 0);
  compare("Forward F", got.fw_f, want.fw_f, rows, 0, f_rows);
  compare("Backward F", got.bw_f, x.f, rows, 0, 0);
  compare("Backward Pi", got.bw_pi, x.pi, cols, 0, 0);
  compare("Backward Tau", got.bw_tau, want.bw_tau, rows, 0, tau_rows);
  compare("Backward G", got.bw_g, want.bw_g, rows, 0, g_rows);
  if (x.flags & 0x10) {
    compare("Backward F as Tau", got.as_tau, want.as_tau, rows, 0, tau_rows);
    compare("Backward F as Tau, G", got.as_tau_g, want.as_tau_g, rows, 0, g_rows);
  }
  if (x.flags & 0x20) {
    compare("Backward F as G, Tau", got.as_g_tau, want.as_g_tau, rows, 0, tau_rows);
    compare("Backward F as G", got.as_g, want.as_g, rows, 0, g_rows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const std::vector<Api> paths = orvanet_test::compiled_paths();
  static const Api reference = orvanet_test::reference_api();
  const Inputs x = decode(data, size);
  const Results want = run(reference, x);
  for (const Api &api : paths) {
    where = Where{api.name, x.n, x.K};
    check(run(api, x), want, x);
  }
  return 0;
}
