// Eight threads at once: each runs Forward and Backward on arrays of its own
// and calls the building blocks on a Pi, an Emis and an F that all threads
// share read-only, writing only G and Tau of its own. Every result must be
// the bits of a single-threaded run. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "api.h"

namespace {

using orvanet_test::Api;

constexpr std::int32_t kN = 48;
constexpr std::int32_t kK = 9;
constexpr int kThreads = 8;
constexpr int kRounds = 300;

struct Rows {
  std::vector<std::vector<double>> data;
  std::vector<double *> ptrs;
  Rows(std::int32_t r, std::int32_t c, double fill) : data(r, std::vector<double>(c, fill)), ptrs(r) {
    for (std::int32_t i = 0; i < r; ++i) ptrs[i] = data[i].data();
  }
  double **m() { return ptrs.data(); }
};

// The shared inputs: written once before any thread starts, then only read.
struct Shared {
  std::vector<double> emis, init, pi, f;  // column-major
  Rows Pi{kK, kK, 0.0}, Emis{kN, kK, 0.0}, F{kN, kK, 0.0};
  Shared() {
    std::uint64_t s = 12345;
    auto next = [&s] {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    };
    emis.resize(kN * kK);
    init.resize(kK);
    pi.resize(kK * kK);
    for (double &x : emis) x = next();
    for (double &x : init) x = next();
    for (double &x : pi) x = next();
    f.assign(kN * kK, 0.0);
    std::int32_t n = kN, K = kK;
    std::vector<double> e = emis, p = pi;
    orvanet_test::exported_api().Forward(e.data(), init.data(), p.data(), &n, &K, f.data());
    for (std::int32_t i = 0; i < kK; ++i)
      for (std::int32_t j = 0; j < kK; ++j) Pi.data[i][j] = pi[i + j * kK];
    for (std::int32_t t = 0; t < kN; ++t)
      for (std::int32_t j = 0; j < kK; ++j) {
        Emis.data[t][j] = emis[t + j * kN];
        F.data[t][j] = f[t + j * kN];
      }
  }
};

// Every bit one round produces, in a fixed order.
std::vector<std::uint64_t> one_round(const Api &api, Shared &sh) {
  std::vector<std::uint64_t> out;
  auto put = [&out](double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, 8);
    out.push_back(u);
  };
  const std::int32_t n = kN, K = kK;

  std::vector<double> emis = sh.emis, pi = sh.pi, f(kN * kK, -1.0);
  api.Forward(emis.data(), sh.init.data(), pi.data(), &n, &K, f.data());
  std::vector<double> tau(kN * kK, -1.0), g(kN * kK, -1.0);
  api.Backward(f.data(), pi.data(), &n, &K, tau.data(), g.data());
  for (double x : f) put(x);
  for (double x : tau) put(x);
  for (double x : g) put(x);

  for (std::int32_t t = 0; t < kN; ++t)
    for (std::int32_t j = 0; j < kK; ++j) put(api.sumFPi(sh.Pi.m(), sh.F.m(), 0, kK, j, t));
  for (std::int32_t t = 1; t < kN; ++t) put(api.Normalise(sh.Pi.m(), sh.Emis.m(), sh.F.m(), kK, t));

  Rows G(kN, kK, -2.0), Tau(kN, kK, -3.0);
  api.CalculG(sh.Pi.m(), sh.F.m(), kK, kN, G.m());
  api.CalculTauN(sh.F.m(), kN, kK, Tau.m());
  api.CalculTau(sh.Pi.m(), sh.F.m(), kK, kN, G.m(), Tau.m());
  for (std::int32_t t = 1; t < kN; ++t)
    for (std::int32_t j = 0; j < kK; ++j) put(api.CalculSommeTau(sh.Pi.m(), Tau.m(), G.m(), 0, kK, j, t));
  for (auto &row : G.data)
    for (double x : row) put(x);
  for (auto &row : Tau.data)
    for (double x : row) put(x);
  return out;
}

TEST(Threads, EightThreadsGiveTheSingleThreadedBits) {
  Shared sh;
  const std::vector<Api> paths = orvanet_test::compiled_paths();
  std::vector<std::vector<std::uint64_t>> expected;
  for (const Api &api : paths) expected.push_back(one_round(api, sh));

  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      // Start together, so that the calls really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t p = static_cast<std::size_t>(w + round) % paths.size();
        if (one_round(paths[p], sh) != expected[p]) mismatches.fetch_add(1);
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
