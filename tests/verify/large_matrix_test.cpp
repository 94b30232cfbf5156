// VectToMat and MatToVect on a matrix of more than 2^31 elements, in a few
// tens of megabytes: every matrix is a long stretch of address space made of
// one small block mapped over and over, so that element k of a Vect is slot
// k mod B of its block (B = 393216 doubles, 3 MiB, which does not divide
// 2^32), and entry j of a row is slot j mod B of that row's block.
//
// Element (i, j) holds value(i + j * nrow mod B). Since B * nrow is a
// multiple of B, that depends on i and on j mod B only, so every element
// that lands in a slot carries the same value, whatever order the copies
// take. A flat index formed in a signed 32-bit int goes wrong from 2^31 on:
// wrapped to a negative number, it reaches below the Vect, into 16 GiB of
// reserved address space that faults, and the test dies of it. (The
// largest index here is about 2.28e9, below 2^32: an index taken modulo
// 2^32 would need a matrix twice as large to show.)
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bits.h"
#include "orvanet.h"

namespace {

using orvanet_test::bits;
using orvanet_test::from_bits;

constexpr std::size_t kBlockBytes = 3u << 20;
constexpr std::size_t kBlock = kBlockBytes / sizeof(double);
constexpr std::size_t kGuard = std::size_t{16} << 30;  // below the Vect: any negative 32-bit index

double value(std::size_t residue) { return from_bits(0x4000000000000000ULL + residue); }

// `bytes` of address space made of one block mapped again and again,
// preceded by `guard` bytes that cannot be touched.
class Repeated {
 public:
  Repeated(std::size_t bytes, std::size_t guard) {
    fd_ = memfd_create("orvanet-large-matrix", 0);
    if (fd_ < 0 || ftruncate(fd_, kBlockBytes) != 0) return;
    const std::size_t maps = (bytes + kBlockBytes - 1) / kBlockBytes;
    span_ = guard + maps * kBlockBytes;
    void *base = mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char *>(base);
    for (std::size_t m = 0; m < maps; ++m) {
      void *at = base_ + guard + m * kBlockBytes;
      if (mmap(at, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd_, 0) != at) return;
    }
    block_ = static_cast<double *>(mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    if (block_ == MAP_FAILED) {
      block_ = nullptr;
      return;
    }
    data_ = reinterpret_cast<double *>(base_ + guard);
  }
  ~Repeated() {
    if (base_ != nullptr) munmap(base_, span_);
    if (block_ != nullptr) munmap(block_, kBlockBytes);
    if (fd_ >= 0) close(fd_);
  }
  Repeated(const Repeated &) = delete;
  Repeated &operator=(const Repeated &) = delete;

  bool ok() const { return data_ != nullptr; }
  double *data() const { return data_; }
  // Slot s of the block, however it is reached.
  double *block() const { return block_; }

 private:
  int fd_ = -1;
  char *base_ = nullptr;
  std::size_t span_ = 0;
  double *block_ = nullptr;
  double *data_ = nullptr;
};

// nrow = 11 exercises both the groups of eight rows and the rows left over;
// ncol makes nrow * ncol exceed 2^31 by about 2^27.
constexpr std::int32_t kRows = 11;
constexpr std::int32_t kCols = static_cast<std::int32_t>(((std::size_t{1} << 31) + (std::size_t{1} << 27)) / kRows);

struct Matrices {
  Repeated vect;
  std::vector<std::unique_ptr<Repeated>> rows;
  std::vector<double *> mat;
  std::string why;
  Matrices() : vect(static_cast<std::size_t>(kRows) * kCols * sizeof(double), kGuard) {
    if (!vect.ok()) why = "the Vect";
    for (std::int32_t i = 0; i < kRows && why.empty(); ++i) {
      rows.emplace_back(new Repeated(static_cast<std::size_t>(kCols) * sizeof(double), 0));
      if (!rows.back()->ok()) why = "row " + std::to_string(i);
      mat.push_back(rows.back()->data());
    }
  }
};

TEST(LargeMatrices, MarshallingBeyond2To31Elements) {
  static_assert(sizeof(void *) == 8, "needs a 64-bit address space");
  ASSERT_GT(static_cast<std::size_t>(kRows) * kCols, std::size_t{1} << 31);
  Matrices m;
  if (!m.why.empty()) GTEST_SKIP() << "could not map " << m.why << " (memfd_create and mmap)";
  const std::size_t nrow = kRows;

  // VectToMat: row i, slot s must hold value(i + s * nrow mod B).
  for (std::size_t s = 0; s < kBlock; ++s) m.vect.block()[s] = value(s);
  for (auto &r : m.rows) std::memset(r->block(), 0, kBlockBytes);
  VectToMat(m.vect.data(), m.mat.data(), kCols, kRows);
  for (std::int32_t i = 0; i < kRows; ++i)
    for (std::size_t s = 0; s < kBlock; ++s) {
      const double want = value((i + s * nrow) % kBlock), got = m.rows[i]->block()[s];
      ASSERT_EQ(bits(got), bits(want)) << "VectToMat: row " << i << ", entries j = " << s << " mod " << kBlock;
    }

  // MatToVect: the other way; slot p of the Vect must hold value(p).
  std::memset(m.vect.block(), 0, kBlockBytes);
  MatToVect(m.mat.data(), m.vect.data(), kCols, kRows);
  for (std::size_t p = 0; p < kBlock; ++p)
    ASSERT_EQ(bits(m.vect.block()[p]), bits(value(p))) << "MatToVect: elements k = " << p << " mod " << kBlock;
}

}  // namespace
