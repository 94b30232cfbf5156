// internal.h - what the models library's source files share.
//
// Contents: large_block and large_free (long blocks mapped by themselves),
// Buffer (an array from large_block, released on scope exit), rows_over (a
// Mat laid over a row-major array), is_missing, model_valid, the family
// hooks used by the E-step and the M-step (dispatched through the table of
// family.h), Progress (the caller's monitor, called every
// ORVANET_MONITOR_BLOCK positions, or a worker's report to a threaded
// pass), kWindowRows, window_span, smooth_scratch_bytes and smooth_core
// (the smoothing core, window by window), kSumBlock and run_blocks (the
// E-step's blocks of positions), the one-sequence cores that the
// threaded drivers share out (estep_sequence, viterbi_sequence, on storage
// obtained once per thread), thread_count, EstepTeam (a fit's E-steps on
// its threads), ORVANET_MODELS_AVX2 and avx2_active (the AVX2 builds of
// the loops), and the chain's pieces that a family of one's own shares
// (scale_log_rows, estep_chain_sequence, start_chain, mstep_chain,
// order_of_keys, relabel_chain).
#ifndef ORVANET_MODELS_INTERNAL_H
#define ORVANET_MODELS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "orvanet_models.h"

// The AVX2 builds of the models library's own loops exist where the build
// compiles liborvanet's AVX2 path (ORVANET_HAVE_AVX2, decided once at
// configure time) and the compiler takes target attributes. Each call asks
// the same CPU query as liborvanet's kernels (src/isa_x86.c, compiled into
// this library too), so glibc's tunables mask AVX2 from both alike.
#if defined(ORVANET_HAVE_AVX2) && ORVANET_HAVE_AVX2 && defined(__x86_64__) && defined(__GNUC__)
#define ORVANET_MODELS_AVX2 1
extern "C" int orvanet_avx2_active(void);
#else
#define ORVANET_MODELS_AVX2 0
#endif

namespace orvanet_models {

// Whether this call may take the AVX2 builds.
inline bool avx2_active() {
#if ORVANET_MODELS_AVX2
  return orvanet_avx2_active() != 0;
#else
  return false;
#endif
}

// `bytes` of storage, to be released with large_free, or nullptr. A block
// of 64 MB or more is mapped from the kernel by itself, as malloc's own
// rule maps it by default, but also where the host tells malloc to keep
// long blocks on its heap (the command does): such a block then goes back
// to the kernel when released, rather than leaving a hole in the heap that
// a larger block cannot use. Its pages are made present at once
// (MAP_POPULATE), which costs less than a fault per page on first touch;
// the callers use all of it. Smaller ones come from malloc. Either way a
// 64-byte header before the block says which (64 keeps the block aligned
// as malloc's).
constexpr std::size_t kBlockHeader = 64;
#if defined(MAP_POPULATE)
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

inline void *large_block(std::size_t bytes) {
  if (bytes > SIZE_MAX - kBlockHeader) return nullptr;
  const std::size_t total = bytes + kBlockHeader;
  char *m = nullptr;
#if defined(__linux__)
  if (total >= (std::size_t{64} << 20)) {
    void *mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kPopulate, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    m = static_cast<char *>(mapped);
    *reinterpret_cast<std::size_t *>(m) = total;
    return m + kBlockHeader;
  }
#endif
  m = static_cast<char *>(std::malloc(total));
  if (m == nullptr) return nullptr;
  *reinterpret_cast<std::size_t *>(m) = 0;
  return m + kBlockHeader;
}

// Releases a block of large_block (nullptr: nothing).
inline void large_free(void *block) {
  if (block == nullptr) return;
  char *m = static_cast<char *>(block) - kBlockHeader;
  const std::size_t mapped = *reinterpret_cast<std::size_t *>(m);
#if defined(__linux__)
  if (mapped != 0) {
    munmap(m, mapped);
    return;
  }
#endif
  std::free(m);
}

// An array of `count` T from large_block, released when the Buffer goes out of
// scope. ok() is false when the storage could not be had.
template <typename T>
class Buffer {
 public:
  explicit Buffer(std::size_t count)
      : p_(static_cast<T *>(large_block((count ? count : 1) * sizeof(T)))) {}
  ~Buffer() { large_free(p_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  bool ok() const { return p_ != nullptr; }
  T *get() const { return p_; }
  T &operator[](std::size_t i) const { return p_[i]; }

 private:
  T *p_;
};

inline std::size_t cells(std::int64_t n, std::int32_t K) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(K);
}

// Writes into `rows` the addresses of the n rows of K doubles of the
// row-major array `base`: rows[t] = base + t * K.
inline void rows_over(const double *base, std::int32_t n, std::int32_t K, double **rows) {
  double *p = const_cast<double *>(base);
  for (std::int32_t t = 0; t < n; ++t) rows[t] = p + cells(t, K);
}

// A missing value: NaN (and only NaN; an infinity is bad data).
inline bool is_missing(double v) { return v != v; }

// A count the Poisson family accepts: a finite non-negative integer below 2^53.
inline bool is_count(double v) { return v >= 0.0 && v < 9007199254740992.0 && v == static_cast<double>(static_cast<std::int64_t>(v)); }

// A symbol of a categorical family with m symbols: an integer 0..m-1.
inline bool is_symbol(double v, std::int32_t m) { return v >= 0.0 && v < m && v == static_cast<double>(static_cast<std::int64_t>(v)); }

inline void set_where(std::int64_t *where, std::int64_t value) {
  if (where != nullptr) *where = value;
}

// Whether the model's shape and parameters are usable: a known family,
// K >= 1, dim >= 1, arrays present, init and pi finite and non-negative,
// variances finite and at least DBL_MIN, rates and probabilities finite and
// non-negative.
bool model_valid(const orvanet_model *model);

// The number of the family's own statistics after the chain's
// (orvanet_stats_size minus 2 + 2K + K*K).
std::int64_t family_stats_size(std::int32_t family, std::int32_t K, std::int32_t dim);

// Adds the family's weighted sums of one sequence to `sums` (zeros on
// entry): w is the n x K smoothed matrix; the Gaussian's sums are centred on
// `centre` (K x d), or on the model's means when it is NULL. Missing values
// are skipped, and each family's weights W sum w over the observed ones.
void family_accumulate(const orvanet_model *model, std::int32_t n, const double *x, const double *w,
                       const double *centre, double *sums);

// The family's M-step from summed `sums` (centred on `centre`, NULL for the
// model's means), dividing by the weights of the observed values that the
// sums end with; var_floor holds d floors (Gaussian). ORVANET_ERR_RANGE,
// with `out` untouched, when a new mean or variance would not be finite.
int family_mstep(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                 orvanet_model *out);

// A pass over many sequences on several threads (parallel.cpp).
struct Pass;
// A worker's report of `count` more positions of sequence `sequence` to its
// pass: ORVANET_ERR_INTERRUPTED when that sequence is to stop (the caller's
// callback asked to, or a sequence before it failed).
int pass_advance(Pass &pass, std::int32_t sequence, std::int64_t count);

// The caller's progress callback and the state of one pass. p.done counts
// the positions of the pass done so far; the callback is called when it
// reaches `next`, which then moves ORVANET_MONITOR_BLOCK further, so that
// the calls come exactly every ORVANET_MONITOR_BLOCK positions however the
// pass is cut into sequences and sweeps. Without a callback nothing is
// called and room() is unbounded, so that a sweep runs in one piece.
// A worker thread of a threaded pass has no callback but `pass`: it reports
// there every ORVANET_MONITOR_BLOCK positions of its own, and stops when
// the pass says so.
struct Progress {
  orvanet_progress_fn fn = nullptr;
  void *data = nullptr;
  orvanet_progress p{};
  std::int64_t next = ORVANET_MONITOR_BLOCK;
  Pass *pass = nullptr;
  std::int32_t sequence = -1;  // with `pass`: the sequence being worked on

  Progress(orvanet_progress_fn fn_, void *data_, std::int32_t stage, std::int64_t total) : fn(fn_), data(data_) {
    p.stage = stage;
    p.restart = p.iteration = p.n_restarts = -1;
    p.loglik = __builtin_nan("");
    p.done = 0;
    p.total = total;
  }
  bool active() const { return fn != nullptr || pass != nullptr; }
  // Positions left before the next call (at least 1); the whole range of an
  // int32_t without a callback.
  std::int32_t room() const {
    if (pass != nullptr) return ORVANET_MONITOR_BLOCK;
    if (!active()) return INT32_MAX;
    const std::int64_t r = next - p.done;
    return r < 1 ? 1 : (r > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(r));
  }
  // A new pass of `total` positions.
  void start(std::int64_t total) {
    p.done = 0;
    p.total = total;
    next = ORVANET_MONITOR_BLOCK;
  }
  // `count` more positions done; calls back when the next call is due.
  // ORVANET_ERR_INTERRUPTED when the callback asks to stop.
  int advance(std::int64_t count) {
    if (pass != nullptr) return pass_advance(*pass, sequence, count);
    p.done += count;
    if (!active() || p.done < next) return ORVANET_OK;
    next = p.done + ORVANET_MONITOR_BLOCK;
    return call();
  }
  // Calls back now.
  int call() { return active() && fn(data, &p) != 0 ? ORVANET_ERR_INTERRUPTED : ORVANET_OK; }
};

// The rows that the smoothing passes' Mats cover at a time (smooth.cpp):
// a window of kWindowRows rows after the last row of the one before.
// The bits do not depend on it.
constexpr std::int32_t kWindowRows = 4096;

// The rows of a window for sequences of up to n_max positions.
inline std::int32_t window_span(std::size_t n_max) {
  return n_max < static_cast<std::size_t>(kWindowRows) ? (n_max < 1 ? 1 : static_cast<std::int32_t>(n_max))
                                                           : kWindowRows;
}

// The scratch of smooth_core for sequences of up to n_max positions and K
// states: a window's row addresses and one window of predictions.
std::size_t smooth_scratch_bytes(std::size_t n_max, std::int32_t K);

// Smoothing of one sequence on row-major arrays: filter, check, backward,
// check. Fills filtered, predicted (row 0 set to init), smoothed, on
// `scratch` (smooth_scratch_bytes(n_max >= n, K) bytes). Without `terms`
// the four arrays are distinct. With `terms` (n values, the rows' scales,
// such as the offsets of orvanet_emission_likelihoods), terms[t] becomes
// det_log(z_t) + terms[t], z_t being the normaliser of row t (the running
// total over j of predicted[t][j] * emis[t][j]), and `predicted` may be
// `emis` itself: the likelihoods' storage then ends up holding the
// predictions. With an active `progress` (may be NULL), each sweep runs in
// pieces between its calls, 2n positions in all (filtering, then
// smoothing), with the same bits as in one piece. Returns a status.
int smooth_core(std::int32_t n, std::int32_t K, const double *emis, const double *init, const double *pi,
                double *filtered, double *predicted, double *smoothed, double *terms, void *scratch,
                std::int64_t *where, Progress *progress = nullptr);

// The parts of one sequence's E-step that need no recursion (the emission
// likelihoods, the family's weighted sums, the expected transitions and
// occupancies) run in blocks of kSumBlock positions: block b holds
// positions b * kSumBlock up to the next block's first. Each block's sums
// are running totals from +0.0 in ascending t, and the sequence's sum is
// the running total from +0.0 of the blocks' sums in block order, so the
// bits depend on this size alone, never on the threads that made the
// blocks. A sequence of at most kSumBlock positions is one block: its
// sums are the plain running totals. Part of the library's definition.
constexpr std::int32_t kSumBlock = ORVANET_SUM_BLOCK;

// Runs job(data, b) for b = 0..count-1 on up to `threads` threads, the
// calling thread one of them (the others with every signal blocked), and
// returns once every block is done; which thread takes a block is not
// fixed (parallel.cpp).
void run_blocks(std::int32_t count, std::int32_t threads, void (*job)(void *, std::int32_t), void *data);

// The E-step of one sequence (orvanet_estep's core, baum_welch.cpp) on
// working storage for sequences of up to n_max positions, obtained once and
// reused for every sequence a thread takes. estep_storage_new gives nullptr
// when the storage cannot be had.
// The first of the n_seq sequences laid end to end in x (lengths >= 1)
// whose every value is missing, or -1 (baum_welch.cpp).
std::int32_t first_missing_sequence(const orvanet_model *m, std::int32_t n_seq, const std::int32_t *lengths,
                                    const double *x);

struct EstepStorage;
EstepStorage *estep_storage_new(std::size_t n_max, std::int32_t K);
void estep_storage_free(EstepStorage *storage);
// The threads that the blocks of each sequence's E-step on `storage` may
// use (1 when never set).
void estep_storage_threads(EstepStorage *storage, std::int32_t threads);
int estep_sequence(const orvanet_model *model, std::int32_t n, const double *x, const double *centre,
                   double *stats, EstepStorage *storage, std::int64_t *where, Progress *progress);

// Viterbi decoding of one sequence from log-space inputs (the core of
// orvanet_viterbi_log_monitored, viterbi.cpp) on storage for sequences of up
// to n_max positions and K states, reporting to `progress`.
struct ViterbiStorage;
ViterbiStorage *viterbi_storage_new(std::size_t n_max, std::int32_t K);
void viterbi_storage_free(ViterbiStorage *storage);
int viterbi_sequence(std::int32_t n, std::int32_t K, const double *log_emis, const double *log_init,
                     const double *log_pi, std::int32_t *path, double *log_prob, std::int64_t *where,
                     ViterbiStorage *storage, Progress &progress);

// The threads for `requested` (0: one per core of the affinity mask) over
// n_seq sequences: at least 1, never more than n_seq. requested >= 0.
std::int32_t thread_count(std::int32_t requested, std::int32_t n_seq);

// The E-steps of a fit's sequences, on up to `threads` threads (the count
// of thread_count), with the storage of every thread obtained once for the
// whole fit. sum() gives, into `acc`, the statistics of every sequence added
// in sequence order into zeros (the Gaussian's sums centred on `centre`,
// K x d, or on the model's means when it is NULL) (`one`: room for one sequence's statistics),
// whatever the number of threads: the bits of the serial loop. Errors name
// the first failing sequence's position in the whole of x.
class EstepTeam {
 public:
  EstepTeam(std::int32_t n_seq, const std::int32_t *lengths, const double *x, const orvanet_model *shape,
            std::int32_t threads);
  ~EstepTeam();
  EstepTeam(const EstepTeam &) = delete;
  EstepTeam &operator=(const EstepTeam &) = delete;
  bool ok() const { return ok_; }
  int sum(const orvanet_model *model, const double *centre, double *acc, double *one, std::int64_t *where,
          Progress *progress);
  // Shares the `requested` threads (0: one per core of the affinity mask)
  // out: each of the team's threads takes that many over its count for the
  // blocks within its sequences (at least 1). No bit depends on it.
  void share_inner(std::int32_t requested);

 private:
  std::int32_t n_seq_, threads_ = 0, window_ = 1;
  const std::int32_t *lengths_;
  const double *x_;
  std::int32_t width_;
  std::size_t ns_;
  std::int64_t *starts_ = nullptr;
  EstepStorage **storage_ = nullptr;
  double *slots_ = nullptr;
  bool ok_ = false;
};

// --- What every family shares with a family of one's own (user_family.cpp) ---

// Turns n rows of K log-likelihoods, in place, into emission likelihoods
// (orvanet_emission_likelihoods' rule): with `offsets` NULL, orvanet_exp
// of each; otherwise offsets[t] = the row's largest entry and each entry
// orvanet_exp of its difference from it (a row all -inf: zeros, offset 0).
void scale_log_rows(std::int32_t n, std::int32_t K, double *rows, double *offsets);

// The E-step of one sequence from its n x K log-likelihoods `logp`, for a
// chain of K states (init, pi): the rows scaled by scale_log_rows, the
// smoothing, and the chain's 2 + 2K + K*K statistics (the start of any
// family's statistics) into `stats`; the smoothed probabilities (n x K)
// into `weights`. `storage` as estep_storage_new gives it.
int estep_chain_sequence(std::int32_t K, const double *init, const double *pi, std::int32_t n,
                         const double *logp, double *stats, double *weights, EstepStorage *storage,
                         std::int64_t *where, Progress *progress);

// The chain's start of restart `restart` (orvanet_init_model's): init
// uniform, pi from start_pi; `rng` is left seeded as orvanet_init_model
// goes on to use it.
struct Rng;
void start_chain(std::int32_t K, std::uint64_t seed, std::int32_t restart, double *init, double *pi, Rng &rng);

// The chain's M-step (orvanet_mstep's): init and pi from the chain's part
// of summed statistics, rows that sum to zero keeping the old ones. The
// outputs may be the inputs.
void mstep_chain(std::int32_t K, const double *stats, const double *init, const double *pi, double *out_init,
                 double *out_pi);

// orvanet_order_states' relabelling: `order` (K entries) the states sorted
// by ascending key, ties in their order; relabel_chain then writes the
// chain with new state a = old state order[a] (outputs distinct from inputs).
void order_of_keys(std::int32_t K, const double *keys, std::int32_t *order);
void relabel_chain(std::int32_t K, const std::int32_t *order, const double *init, const double *pi,
                   double *out_init, double *out_pi);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_INTERNAL_H
