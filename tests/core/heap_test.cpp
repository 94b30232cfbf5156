// The heap traffic of the fourteen functions, on every compiled path.
//
// This program is linked with the library's objects and with
// -Wl,--wrap=malloc,free,calloc,realloc,aligned_alloc,posix_memalign, so every
// call to those functions from the library (and from this program) lands in
// the __wrap_ functions below, which pass it on to the C library (through
// AddressSanitizer or valgrind when either is in use) and, while a watch
// window is open, keep a ledger of the blocks: how many were asked for, which
// were handed out and which came back, and in which order each was obtained
// and released. The window can also make the k-th request of malloc fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_test.h"

extern "C" {
void *__real_malloc(std::size_t size);
void __real_free(void *p);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void *__real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void **p, std::size_t alignment, std::size_t size);
}

namespace {

constexpr int kMaxBlocks = 4096;
constexpr int kMaxEvents = 2 * kMaxBlocks;

// One obtaining (malloc) or release (free) of a block, which is numbered in
// the order the window obtained it; a release of a block not obtained in
// the window has block -1.
struct Event {
  bool obtain;
  long block;
  std::size_t size;  // bytes asked for; 0 for a release
};

// Fixed storage only: the ledger must not allocate while it records.
struct Ledger {
  bool open = false;
  long fail_at = 0;  // the 1-based malloc request that gets NULL; 0: none
  long requests = 0;
  long obtained = 0;
  long released = 0;
  long stray_frees = 0;     // frees of blocks not obtained in the window
  long other_requests = 0;  // calloc, realloc, aligned_alloc, posix_memalign
  std::size_t bytes = 0;    // total size of the blocks obtained
  void *block[kMaxBlocks];
  bool live[kMaxBlocks];
  long events = 0;
  Event event[kMaxEvents];
} ledger;

void record(bool obtain, long block, std::size_t size) {
  if (ledger.events < kMaxEvents) ledger.event[ledger.events] = Event{obtain, block, size};
  ++ledger.events;
}

void record_free(void *p) {
  if (p == nullptr) return;
  for (long i = 0; i < ledger.obtained; ++i)
    if (ledger.live[i] && ledger.block[i] == p) {
      ledger.live[i] = false;
      ++ledger.released;
      record(false, i, 0);
      return;
    }
  ++ledger.stray_frees;
  record(false, -1, 0);
}

}  // namespace

extern "C" {

void *__wrap_malloc(std::size_t size) {
  if (!ledger.open) return __real_malloc(size);
  ++ledger.requests;
  if (ledger.requests == ledger.fail_at) return nullptr;
  void *p = __real_malloc(size);
  if (p != nullptr && ledger.obtained < kMaxBlocks) {
    record(true, ledger.obtained, size);
    ledger.block[ledger.obtained] = p;
    ledger.live[ledger.obtained] = true;
    ++ledger.obtained;
    ledger.bytes += size;
  }
  return p;
}

void __wrap_free(void *p) {
  if (ledger.open) record_free(p);
  __real_free(p);
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
  if (ledger.open) ++ledger.other_requests;
  return __real_calloc(count, size);
}

void *__wrap_realloc(void *p, std::size_t size) {
  if (ledger.open) ++ledger.other_requests;
  return __real_realloc(p, size);
}

void *__wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  if (ledger.open) ++ledger.other_requests;
  return __real_aligned_alloc(alignment, size);
}

int __wrap_posix_memalign(void **p, std::size_t alignment, std::size_t size) {
  if (ledger.open) ++ledger.other_requests;
  return __real_posix_memalign(p, alignment, size);
}

}  // extern "C"

namespace {

using core_test::Flat;
using core_test::flats_match;
using core_test::Gen;
using core_test::Rows;
using core_test::Values;

// What one watch window saw, the obtainings and releases in their order.
struct Traffic {
  long requests, obtained, released, still_live, stray_frees, other_requests;
  std::size_t bytes;
  std::vector<Event> events;
};

// Runs `call` inside a window; the malloc request number `fail_at` (if not
// 0) gets NULL. `call` must not allocate on its own account.
template <class Call>
Traffic watch(Call &&call, long fail_at = 0) {
  ledger.requests = ledger.obtained = ledger.released = ledger.stray_frees = ledger.other_requests = 0;
  ledger.bytes = 0;
  ledger.events = 0;
  ledger.fail_at = fail_at;
  ledger.open = true;
  call();
  ledger.open = false;
  long live = 0;
  for (long i = 0; i < ledger.obtained; ++i) live += ledger.live[i] ? 1 : 0;
  const long recorded = ledger.events < kMaxEvents ? ledger.events : kMaxEvents;
  return Traffic{ledger.requests,    ledger.obtained,       ledger.released, live,
                 ledger.stray_frees, ledger.other_requests, ledger.bytes,
                 std::vector<Event>(ledger.event, ledger.event + recorded)};
}

::testing::AssertionResult clean(const Traffic &t) {
  if (t.still_live == 0 && t.stray_frees == 0 && t.other_requests == 0 && t.released == t.obtained)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << t.obtained << " blocks obtained, " << t.released << " released, "
                                       << t.still_live << " never released, " << t.stray_frees
                                       << " frees of foreign blocks, " << t.other_requests
                                       << " requests to other allocators";
}

// The order in which an entry point obtains and releases its working Mats.
// A Mat of r rows of K doubles is its row array (r addresses) obtained
// first, then rows 0..r-1 in ascending order; it is released rows first, in
// ascending order, then the row array. `rows` lists the Mats in the order
// they are obtained; `release` lists their indices in the order they are
// released.
std::vector<Event> plan(const std::vector<long> &rows, const std::vector<int> &release, long K) {
  std::vector<Event> events;
  std::vector<long> first;  // block number of each Mat's row array
  long next = 0;
  for (long r : rows) {
    first.push_back(next);
    events.push_back(Event{true, next++, static_cast<std::size_t>(r) * sizeof(double *)});
    for (long i = 0; i < r; ++i) events.push_back(Event{true, next++, static_cast<std::size_t>(K) * sizeof(double)});
  }
  for (int m : release) {
    for (long i = 0; i < rows[m]; ++i) events.push_back(Event{false, first[m] + 1 + i, 0});
    events.push_back(Event{false, first[m], 0});
  }
  return events;
}

// Forward: Emis, F, Pi obtained in that order; released Emis, Pi, F.
std::vector<Event> forward_plan(long n, long K) { return plan({n, n, K}, {0, 2, 1}, K); }
// Backward: F, Pi, Tau, G obtained in that order; released F, Tau, G, Pi.
std::vector<Event> backward_plan(long n, long K) { return plan({n, K, n, n}, {0, 2, 3, 1}, K); }

std::string describe(const Event &e) {
  return std::string(e.obtain ? "obtain" : "release") + " block " + std::to_string(e.block) +
         (e.obtain ? " of " + std::to_string(e.size) + " bytes" : "");
}

::testing::AssertionResult in_order(const std::vector<Event> &got, const std::vector<Event> &want) {
  for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
    const Event &g = got[k], &w = want[k];
    if (g.obtain != w.obtain || g.block != w.block || g.size != w.size)
      return ::testing::AssertionFailure() << "event " << k << ": got " << describe(g) << ", want " << describe(w);
  }
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " events, want " << want.size();
  return ::testing::AssertionSuccess();
}

struct Shape {
  int n, K;
};
const Shape kShapes[] = {{1, 1}, {1, 4}, {3, 1}, {5, 3}, {2, 33}, {40, 70}};
// Small shapes for failure injection, which runs once per block.
const Shape kFailureShapes[] = {{1, 1}, {2, 3}, {4, 2}, {3, 5}};

std::string shape_trace(const Shape &s) { return "n=" + std::to_string(s.n) + ", K=" + std::to_string(s.K); }

// The arrays of one call of each entry point, filled with anything at all.
struct Arrays {
  Arrays(int n, int K, std::uint64_t seed)
      : emis(n, K), init(1, K), pi(K, K), f(n, K), tau(n, K), g(n, K) {
    Gen gen(seed);
    for (Flat *a : {&emis, &init, &pi, &f, &tau, &g}) gen.fill(*a, Values::kWild);
  }
  Flat emis, init, pi, f, tau, g;
};

::testing::AssertionResult arrays_match(const Arrays &got, const Arrays &want) {
  const Flat Arrays::*members[] = {&Arrays::emis, &Arrays::init, &Arrays::pi, &Arrays::f, &Arrays::tau, &Arrays::g};
  const char *names[] = {"Emis", "Init", "Pi", "F", "Tau", "G"};
  for (int i = 0; i < 6; ++i) {
    ::testing::AssertionResult r = flats_match(got.*members[i], want.*members[i], true);
    if (!r) return r << " in " << names[i];
  }
  return ::testing::AssertionSuccess();
}

class Heap : public core_test::PathTest {};

TEST_P(Heap, EntryPointsObtainAndReleaseEveryBlockInOrder) {
  const orvanet_test::Api &a = api();
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(shape_trace(s));
    const std::int32_t n = s.n, K = s.K;
    const std::size_t ptr = sizeof(double *), dbl = sizeof(double);
    Arrays x(n, K, 1);

    const Traffic fwd = watch([&] { a.Forward(x.emis.data(), x.init.data(), x.pi.data(), &n, &K, x.f.data()); });
    EXPECT_EQ(fwd.requests, 2 * n + K + 3);
    EXPECT_EQ(fwd.obtained, 2 * n + K + 3);
    EXPECT_EQ(fwd.bytes, (2 * n + K) * ptr + (2 * n + K) * K * dbl) << "row arrays of addresses, rows of K doubles";
    EXPECT_TRUE(clean(fwd));
    EXPECT_TRUE(in_order(fwd.events, forward_plan(n, K))) << "Forward";

    const Traffic bwd = watch([&] { a.Backward(x.f.data(), x.pi.data(), &n, &K, x.tau.data(), x.g.data()); });
    EXPECT_EQ(bwd.requests, 3 * n + K + 4);
    EXPECT_EQ(bwd.obtained, 3 * n + K + 4);
    EXPECT_EQ(bwd.bytes, (3 * n + K) * ptr + (3 * n + K) * K * dbl) << "row arrays of addresses, rows of K doubles";
    EXPECT_TRUE(clean(bwd));
    EXPECT_TRUE(in_order(bwd.events, backward_plan(n, K))) << "Backward";
  }
}

TEST_P(Heap, BuildingBlocksObtainNothing) {
  const orvanet_test::Api &a = api();
  const int n = 5, K = 4;
  Gen gen(2);
  Rows emis(n, K), pi(K, K), f(n, K), tau(n, K), g(n, K);
  Flat init(1, K), vect(n, K);
  for (Rows *m : {&emis, &pi, &f, &tau, &g}) gen.fill(*m, Values::kProbabilities);
  gen.fill(init, Values::kProbabilities);
  gen.fill(vect, Values::kProbabilities);

  const Traffic t = watch([&] {
    a.VectToMat(vect.data(), f.mat(), K, n);
    a.MatToVect(f.mat(), vect.data(), K, n);
    a.NormaliseF0(init.data(), emis.mat(), K);
    a.CalculF0(init.data(), emis.mat(), f.mat(), K);
    a.sumFPi(pi.mat(), f.mat(), 0, K, 1, 2);
    a.Normalise(pi.mat(), emis.mat(), f.mat(), K, 3);
    a.CalculF(pi.mat(), emis.mat(), f.mat(), K, n);
    a.CalculTauN(f.mat(), n, K, tau.mat());
    a.sumFPi2(pi.mat(), f.mat(), 0, K, 1, 2);
    a.CalculG(pi.mat(), f.mat(), K, n, g.mat());
    a.CalculSommeTau(pi.mat(), tau.mat(), g.mat(), 0, K, 1, 2);
    a.CalculTau(pi.mat(), f.mat(), K, n, g.mat(), tau.mat());
  });
  EXPECT_EQ(t.requests, 0);
  EXPECT_EQ(t.stray_frees, 0) << "frees";
  EXPECT_EQ(t.other_requests, 0);
}

TEST_P(Heap, EmptyDimensionsObtainNothing) {
  const orvanet_test::Api &a = api();
  struct {
    std::int32_t n, K;
  } const cases[] = {{5, 0}, {5, -1}, {0, 0}, {-3, -3}, {0, 4}, {-1, 4}, {INT32_MIN, 1}, {1, INT32_MIN}};
  for (const auto &c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + ", K=" + std::to_string(c.K));
    const Traffic t = watch([&] {
      a.Forward(nullptr, nullptr, nullptr, &c.n, &c.K, nullptr);
      a.Backward(nullptr, nullptr, &c.n, &c.K, nullptr, nullptr);
    });
    EXPECT_EQ(t.requests, 0);
    EXPECT_TRUE(clean(t));
  }
}

// The k-th request fails, for every k: every block obtained before it is
// released, nothing more is asked for, and no caller array changes.
TEST_P(Heap, FailedRequestLeaksNothingAndWritesNothing) {
  const orvanet_test::Api &a = api();
  for (const Shape &s : kFailureShapes) {
    const std::int32_t n = s.n, K = s.K;
    const long forward_blocks = 2 * n + K + 3, backward_blocks = 3 * n + K + 4;
    for (int entry = 0; entry < 2; ++entry) {
      const long blocks = entry == 0 ? forward_blocks : backward_blocks;
      for (long k = 1; k <= blocks; ++k) {
        SCOPED_TRACE(std::string(entry == 0 ? "Forward" : "Backward") + ", " + shape_trace(s) +
                     ", request " + std::to_string(k) + " fails");
        Arrays x(n, K, 100 + k);
        const Arrays before = x;
        const Traffic t = watch(
            [&] {
              if (entry == 0)
                a.Forward(x.emis.data(), x.init.data(), x.pi.data(), &n, &K, x.f.data());
              else
                a.Backward(x.f.data(), x.pi.data(), &n, &K, x.tau.data(), x.g.data());
            },
            k);
        EXPECT_EQ(t.requests, k) << "requests after the failed one";
        EXPECT_EQ(t.obtained, k - 1);
        EXPECT_TRUE(clean(t));
        EXPECT_TRUE(arrays_match(x, before));
      }
    }
  }
}

CORE_INSTANTIATE_OVER_PATHS(Heap);

}  // namespace
