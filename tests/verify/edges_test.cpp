// The contract's edges read and write nothing: K <= 0, n too small for a
// loop, n <= 0 at the entry points, and empty index ranges. Every matrix
// (row arrays, rows, Init, the Vects) is placed on inaccessible pages and
// each call runs in a child process, so that any access kills the child.
// As a control, the same call with dimensions that make it work must die.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvanet.h"

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Two pages that can be neither read nor written. A Mat pointing here has an
// unreadable row array, so even fetching a row address faults.
struct NoAccess {
  void *base;
  NoAccess() {
    base = mmap(nullptr, 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~NoAccess() { munmap(base, 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }
  double *vect() const { return static_cast<double *>(base); }
  double **mat() const { return static_cast<double **>(base); }
};

enum class Outcome { kExitedCleanly, kFaulted, kOther };

// Runs `call` in a child; the child's own fault handlers (a sanitizer's, for
// instance) are reset so that a fault ends it by the signal itself.
Outcome in_child(const std::function<void()> &call) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGBUS, SIG_DFL);
    call();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return Outcome::kOther;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::kExitedCleanly;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS)) return Outcome::kFaulted;
  return Outcome::kOther;
}

struct Case {
  std::string name;
  std::function<void()> call;
};

// Calls that must touch nothing, and for each function one call that reads.
struct Table {
  std::vector<Case> silent, reading;
};

Table make_table(const NoAccess &na) {
  Table tb;
  double *v = na.vect();
  double **m = na.mat();
  auto silent = [&tb](std::string name, std::function<void()> f) { tb.silent.push_back({std::move(name), f}); };
  auto reading = [&tb](std::string name, std::function<void()> f) { tb.reading.push_back({std::move(name), f}); };
  auto s = [](std::int32_t x) { return std::to_string(x); };

  const std::int32_t no_states[] = {0, -1, kMin};
  const std::int32_t empty[][2] = {{0, 0}, {3, 3}, {5, 2}, {kMax, kMin}, {0, -1}};

  const std::int32_t dims[][2] = {{0, 5}, {5, 0}, {-1, 3}, {3, -1}, {0, 0}, {kMin, kMin}, {kMax, 0}};
  for (auto &d : dims) {
    const std::int32_t c = d[0], r = d[1];
    silent("VectToMat ncol " + s(c) + " nrow " + s(r), [=] { VectToMat(v, m, c, r); });
    silent("MatToVect ncol " + s(c) + " nrow " + s(r), [=] { MatToVect(m, v, c, r); });
  }
  reading("VectToMat 1x1", [=] { VectToMat(v, m, 1, 1); });
  reading("MatToVect 1x1", [=] { MatToVect(m, v, 1, 1); });

  // Entry points: K <= 0 with any n, and n <= 0 with K >= 1. The dimension
  // integers themselves are readable.
  std::vector<std::pair<std::int32_t, std::int32_t>> entry;  // (n, K)
  for (std::int32_t K : no_states)
    for (std::int32_t n : {1, 5, 0, -1}) entry.push_back({n, K});
  for (std::int32_t n : {0, -1, kMin})
    for (std::int32_t K : {1, 3}) entry.push_back({n, K});
  for (auto &nk : entry) {
    const std::int32_t n = nk.first, K = nk.second;
    silent("Forward n " + s(n) + " K " + s(K), [=] { Forward(v, v, v, &n, &K, v); });
    silent("Backward n " + s(n) + " K " + s(K), [=] { Backward(v, v, &n, &K, v, v); });
  }
  reading("Forward n 1 K 1", [=] {
    const std::int32_t one = 1;
    Forward(v, v, v, &one, &one, v);
  });
  reading("Backward n 1 K 1", [=] {
    const std::int32_t one = 1;
    Backward(v, v, &one, &one, v, v);
  });

  for (std::int32_t K : no_states) {
    silent("NormaliseF0 K " + s(K), [=] { NormaliseF0(v, m, K); });
    silent("CalculF0 K " + s(K), [=] { CalculF0(v, m, m, K); });
    for (std::int32_t t : {1, 0, 1000}) silent("Normalise K " + s(K) + " t " + s(t), [=] { Normalise(m, m, m, K, t); });
    for (std::int32_t n : {1, 0, 2, 50}) {
      silent("CalculF K " + s(K) + " n " + s(n), [=] { CalculF(m, m, m, K, n); });
      silent("CalculG K " + s(K) + " n " + s(n), [=] { CalculG(m, m, K, n, m); });
      silent("CalculTau K " + s(K) + " n " + s(n), [=] { CalculTau(m, m, K, n, m, m); });
      silent("CalculTauN n " + s(n) + " K " + s(K), [=] { CalculTauN(m, n, K, m); });
    }
  }
  // n too small for the loop over positions.
  for (std::int32_t K : {1, 4})
    for (std::int32_t n : {1, 0, -1, kMin}) {
      silent("CalculF K " + s(K) + " n " + s(n), [=] { CalculF(m, m, m, K, n); });
      silent("CalculG K " + s(K) + " n " + s(n), [=] { CalculG(m, m, K, n, m); });
      silent("CalculTau K " + s(K) + " n " + s(n), [=] { CalculTau(m, m, K, n, m, m); });
    }
  reading("NormaliseF0 K 1", [=] { NormaliseF0(v, m, 1); });
  reading("CalculF0 K 1", [=] { CalculF0(v, m, m, 1); });
  reading("Normalise K 1 t 1", [=] { Normalise(m, m, m, 1, 1); });
  reading("CalculF K 1 n 2", [=] { CalculF(m, m, m, 1, 2); });
  reading("CalculG K 1 n 2", [=] { CalculG(m, m, 1, 2, m); });
  reading("CalculTau K 1 n 2", [=] { CalculTau(m, m, 1, 2, m, m); });
  reading("CalculTauN n 1 K 1", [=] { CalculTauN(m, 1, 1, m); });

  // Empty ranges, with j and t that would be out of bounds if used.
  for (auto &r : empty)
    for (std::int32_t jt : {0, 7, -1, kMax}) {
      const std::int32_t a = r[0], b = r[1];
      const std::string what = " start " + s(a) + " end " + s(b) + " j, t " + s(jt);
      silent("sumFPi" + what, [=] { sumFPi(m, m, a, b, jt, jt); });
      silent("sumFPi2" + what, [=] { sumFPi2(m, m, a, b, jt, jt); });
      silent("CalculSommeTau" + what, [=] { CalculSommeTau(m, m, m, a, b, jt, jt); });
    }
  reading("sumFPi 0..1", [=] { sumFPi(m, m, 0, 1, 0, 0); });
  reading("sumFPi2 0..1", [=] { sumFPi2(m, m, 0, 1, 0, 0); });
  reading("CalculSommeTau 0..1", [=] { CalculSommeTau(m, m, m, 0, 1, 0, 0); });
  return tb;
}

// The values a silent call returns: a sum over nothing is +0.0.
TEST(Edges, EmptySumsArePositiveZero) {
  const NoAccess na;
  ASSERT_NE(na.base, MAP_FAILED);
  double **m = na.mat();
  for (double x : {sumFPi(m, m, 4, 4, 0, 0), sumFPi2(m, m, 4, 1, 0, 0), CalculSommeTau(m, m, m, 2, 2, 0, 0),
                   NormaliseF0(na.vect(), m, 0), Normalise(m, m, m, -1, 1)}) {
    EXPECT_EQ(x, 0.0);
    EXPECT_FALSE(std::signbit(x));
  }
}

TEST(Edges, CallsWithNothingToDoTouchNoMemory) {
  const NoAccess na;
  ASSERT_NE(na.base, MAP_FAILED);
  const Table tb = make_table(na);
  for (const Case &c : tb.silent) EXPECT_EQ(in_child(c.call), Outcome::kExitedCleanly) << c.name;
}

TEST(Edges, ControlCallsThatReadDoFault) {
  const NoAccess na;
  ASSERT_NE(na.base, MAP_FAILED);
  const Table tb = make_table(na);
  for (const Case &c : tb.reading) EXPECT_EQ(in_child(c.call), Outcome::kFaulted) << c.name;
}

}  // namespace
