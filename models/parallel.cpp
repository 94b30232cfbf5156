// parallel.cpp - many sequences on several threads, with the bits of one.
//
// Contents: available_cores, thread_count, Pass (one pass over the
// sequences: the claims, the lowest failure, the positions done),
// pass_advance (a worker's report), work and run_pass (a worker, the
// driver), the jobs of one sequence with their per-thread storage
// (EstepManyJob, SmoothManyJob with SmoothStorage and SmoothOutputs, ViterbiManyJob and
// DecodeStorage, FitJob), EstepTeam (a fit's E-steps, added in sequence
// order), run_blocks (the blocks of one sequence's E-step on several
// threads), orvanet_estep_many_threads, orvanet_smooth_many,
// orvanet_viterbi_many.
//
// A pass hands out whole sequences: each thread claims the next sequence
// not yet taken and computes it with the one-sequence code on its own
// working storage (obtained once per call), so a sequence's results never
// depend on the thread that made them. Outputs of distinct sequences lie
// apart; a fit's statistics are instead added into one total, in sequence
// order: each finished sequence's statistics wait in a slot of a ring until
// every sequence before it has been added, and a thread claims a sequence
// only when its slot is free. The sums are then those of the serial loop.
//
// The threads live only within run_pass: created there, joined before it
// returns. Without a progress callback the calling thread is one of the
// workers. With one, the calling thread does no sequence itself: it sleeps
// until the positions done by the workers reach the next multiple of
// ORVANET_MONITOR_BLOCK (a worker that reaches it wakes it), then calls the
// callback, so that the callback runs only on the calling thread. Workers
// report and look at the pass's limit between sequences and every
// ORVANET_MONITOR_BLOCK positions within one: sequences at or above the
// limit are not started, or stop. A failure lowers the limit to its
// sequence (nothing after it can change the reported error, which is the
// lowest failing sequence), an interruption to -1 (everything stops).
// Workers block every signal, which then go to the host's own threads.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

struct Pass {
  int32_t n_seq = 0;
  std::mutex mutex;
  std::condition_variable changed;  // a claim may go on, a report is due, a worker ended
  // Under the mutex.
  int32_t next = 0;            // the next sequence to claim
  int64_t window = INT64_MAX;  // ordered passes: the ring's slots
  int32_t committed = 0;       // ordered passes: the sequences added so far
  char *ready = nullptr;       // ordered passes: per slot, whether it waits to be added
  int32_t running = 0;         // workers not yet ended
  int32_t failed = INT32_MAX;  // the lowest failed sequence so far
  int status = ORVANET_OK;     // its status and position in the sequence
  int64_t at = 0;
  // Read by the workers without the mutex.
  std::atomic<int32_t> limit{INT32_MAX};  // sequences >= limit are not started, or stop
  std::atomic<int64_t> done{0};           // positions reported by the workers
  std::atomic<int64_t> due{INT64_MAX};    // with a callback: done at which to wake the caller
};

int pass_advance(Pass &pass, int32_t sequence, int64_t count) {
  const int64_t done = pass.done.fetch_add(count, std::memory_order_relaxed) + count;
  if (done >= pass.due.load(std::memory_order_relaxed)) {
    // Under the mutex, so that the caller, who tests `done` under it before
    // it sleeps, cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(pass.mutex);
    pass.changed.notify_all();
  }
  return sequence >= pass.limit.load(std::memory_order_relaxed) ? ORVANET_ERR_INTERRUPTED : ORVANET_OK;
}

namespace {

// The cores in the calling thread's affinity mask (the online processors
// where there is no mask to ask).
int32_t available_cores() {
#if defined(__linux__) && defined(CPU_ALLOC)
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t *set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) break;  // EINVAL: the mask is wider than `size` CPUs
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(std::min<long>(online, INT32_MAX)) : 1;
}

bool position_status(int status) { return status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA; }

// A failure of sequence s: its status, its position in the whole of x.
int report(int status, int32_t s, int64_t at, const int64_t *starts, int64_t *where, int32_t *failed_sequence) {
  if (status == ORVANET_ERR_INTERRUPTED) return status;
  if (position_status(status)) set_where(where, starts[s] + at);
  if (failed_sequence != nullptr) *failed_sequence = s;
  return status;
}

// One worker: claims sequences until there are none left (or the limit
// forbids more), runs each, and adds those of an ordered pass in order.
template <typename Job>
void work(Pass &pass, Job &job, int32_t thread) {
  Progress progress(nullptr, nullptr, 0, 0);
  progress.pass = &pass;
  for (;;) {
    int32_t s = -1;
    {
      std::unique_lock<std::mutex> lock(pass.mutex);
      for (;;) {
        const int32_t candidate = pass.next;
        if (candidate >= pass.n_seq || candidate >= pass.limit.load(std::memory_order_relaxed)) break;
        if (!Job::ordered || candidate < pass.committed + pass.window) {
          s = candidate;
          pass.next = candidate + 1;
          break;
        }
        pass.changed.wait(lock);  // its slot still waits to be added
      }
    }
    if (s < 0) break;
    progress.sequence = s;
    int64_t at = 0;
    const int status = job.run(thread, s, &progress, &at);
    if (status == ORVANET_OK && !Job::ordered) continue;
    std::lock_guard<std::mutex> lock(pass.mutex);
    if (status == ORVANET_OK) {
      // Ordered: s waits in its slot; the sequences from the first not yet
      // added on are added while they are there.
      pass.ready[s % pass.window] = 1;
      while (pass.committed < pass.n_seq && pass.ready[pass.committed % pass.window]) {
        job.add(pass.committed);
        pass.ready[pass.committed % pass.window] = 0;
        ++pass.committed;
      }
      pass.changed.notify_all();
    } else if (status != ORVANET_ERR_INTERRUPTED) {
      // (Interrupted: told to stop, by the caller or by a failure before it.)
      if (s < pass.failed) {
        pass.failed = s;
        pass.status = status;
        pass.at = at;
      }
      if (s < pass.limit.load(std::memory_order_relaxed)) pass.limit.store(s, std::memory_order_relaxed);
      pass.changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(pass.mutex);
  --pass.running;
  pass.changed.notify_all();
}

template <typename Job>
struct Worker {
  Pass *pass;
  Job *job;
  int32_t thread;
  pthread_t id;
};

template <typename Job>
void *worker_main(void *arg) {
  Worker<Job> *w = static_cast<Worker<Job> *>(arg);
  work(*w->pass, *w->job, w->thread);
  return nullptr;
}

// Runs job.run(thread, s, progress, &at) for every sequence s on `threads`
// threads (thread < threads names the storage to use) and, for an ordered
// job, job.add(s) in ascending s. `caller` (may be NULL) is the caller's
// monitor, already started on this pass. `ready`: `window` bytes for an
// ordered job. Returns the status of the lowest failing sequence, named
// through where and failed_sequence, or ORVANET_ERR_INTERRUPTED.
template <typename Job>
int run_pass(Job &job, int32_t threads, int32_t n_seq, const int64_t *starts, int64_t window, char *ready,
             Progress *caller, int64_t *where, int32_t *failed_sequence) {
  const bool watch = caller != nullptr && caller->fn != nullptr;
  Buffer<Worker<Job>> workers(static_cast<size_t>(threads));
  if (threads > 1 && !workers.ok()) threads = 1;
  Pass pass;
  pass.n_seq = n_seq;
  if (Job::ordered) {
    pass.window = window;
    pass.ready = ready;
    if (threads > 1) std::memset(ready, 0, static_cast<size_t>(window));
  }
  const int64_t base = watch ? caller->p.done : 0;
  if (watch) pass.due.store(caller->next - base, std::memory_order_relaxed);
  int32_t created = 0;
  if (threads > 1) {
    // The workers block every signal, so that the process's signals (an
    // interrupt from the terminal, say) go to the threads the host knows.
    sigset_t all, old;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    // With a callback the calling thread watches and every thread index is
    // a worker's; without one, the calling thread is worker 0.
    for (int32_t i = watch ? 0 : 1; i < threads; ++i) {
      Worker<Job> &w = workers[static_cast<size_t>(created)];
      w.pass = &pass;
      w.job = &job;
      w.thread = i;
      {
        std::lock_guard<std::mutex> lock(pass.mutex);
        ++pass.running;
      }
      if (pthread_create(&w.id, nullptr, worker_main<Job>, &w) != 0) {
        std::lock_guard<std::mutex> lock(pass.mutex);
        --pass.running;
        break;  // go on with the threads there are
      }
      ++created;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (created == 0) {
    // The serial path, on the calling thread, with the caller's monitor.
    for (int32_t s = 0; s < n_seq; ++s) {
      int64_t at = 0;
      const int status = job.run(0, s, caller, &at);
      if (status != ORVANET_OK) return report(status, s, at, starts, where, failed_sequence);
      if (Job::ordered) job.add(s);
    }
    return ORVANET_OK;
  }
  bool interrupted = false;
  if (watch) {
    std::unique_lock<std::mutex> lock(pass.mutex);
    // A report due is made before the end is noticed, so that the last
    // multiple reached (the end of the pass included) is reported.
    for (;;) {
      const int64_t done = pass.done.load(std::memory_order_relaxed);
      if (!interrupted && done >= pass.due.load(std::memory_order_relaxed)) {
        lock.unlock();
        caller->p.done = base + done;
        const int status = caller->call();
        caller->next = ((base + done) / ORVANET_MONITOR_BLOCK + 1) * ORVANET_MONITOR_BLOCK;
        pass.due.store(caller->next - base, std::memory_order_relaxed);
        lock.lock();
        if (status != ORVANET_OK) {
          interrupted = true;
          pass.limit.store(-1, std::memory_order_relaxed);
          pass.changed.notify_all();
        }
        continue;
      }
      if (pass.running == 0) break;
      pass.changed.wait(lock);
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(pass.mutex);
      ++pass.running;
    }
    work(pass, job, 0);
  }
  for (int32_t i = 0; i < created; ++i) pthread_join(workers[static_cast<size_t>(i)].id, nullptr);
  if (caller != nullptr) caller->p.done = base + pass.done.load(std::memory_order_relaxed);
  if (interrupted) return ORVANET_ERR_INTERRUPTED;
  if (pass.failed < INT32_MAX) return report(pass.status, pass.failed, pass.at, starts, where, failed_sequence);
  return ORVANET_OK;
}

// The sequences' starts in x (in observations) and the longest length;
// false when a length is below 1 (*failed_sequence names it).
bool sequence_starts(int32_t n_seq, const int32_t *lengths, int64_t *starts, int32_t *longest,
                     int32_t *failed_sequence) {
  int64_t offset = 0;
  *longest = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) {
      if (failed_sequence != nullptr) *failed_sequence = s;
      return false;
    }
    starts[s] = offset;
    offset += lengths[s];
    *longest = std::max(*longest, lengths[s]);
  }
  return true;
}

// Storage for each of up to `threads` threads, from make(); the count
// obtained (0: not even one) replaces `threads`. Released by release_all.
template <typename T, typename Make>
T **storage_for(int32_t *threads, Make make) {
  T **all = static_cast<T **>(std::calloc(static_cast<size_t>(*threads), sizeof(T *)));
  if (all == nullptr) {
    *threads = 0;
    return nullptr;
  }
  int32_t got = 0;
  while (got < *threads && (all[got] = make()) != nullptr) ++got;
  if (got == 0) {
    std::free(all);
    all = nullptr;
  }
  *threads = got;
  return all;
}

template <typename T, typename Release>
void release_all(T **all, int32_t count, Release release) {
  if (all == nullptr) return;
  for (int32_t i = 0; i < count; ++i) release(all[i]);
  std::free(all);
}

// The E-steps of orvanet_estep_many_threads: each sequence's statistics to
// its own place.
struct EstepManyJob {
  static constexpr bool ordered = false;
  const orvanet_model *model;
  const int32_t *lengths;
  const int64_t *starts;
  const double *x;
  int32_t width;
  size_t ns;
  double *stats;
  EstepStorage **storage;
  int run(int32_t thread, int32_t s, Progress *progress, int64_t *at) {
    return estep_sequence(model, lengths[s], x + cells(starts[s], width), nullptr,
                          stats + ns * static_cast<size_t>(s), storage[thread], at, progress);
  }
  void add(int32_t) {}
};

// The working storage of one thread's smoothing: the scaled likelihoods,
// the smoothing's scratch (one window's rows), and room for what the
// caller does not keep (NULL where it does). When the caller keeps neither
// the predictions nor the normalisers nor the offsets, the likelihoods'
// storage takes the predictions and the offsets the log-likelihood's
// terms (smooth_core's `terms`): `fold`.
struct SmoothStorage {
  double *emis, *filtered, *predicted, *normalisers, *offsets;
  void *scratch;
  bool fold;
};

// What the caller keeps, for smooth_storage_new.
struct SmoothOutputs {
  bool filtered, predicted, normalisers, offsets;
  bool fold() const { return !predicted && !normalisers && !offsets; }
};

SmoothStorage *smooth_storage_new(size_t n_max, int32_t K, SmoothOutputs keep) {
  const size_t nk = cells(static_cast<int64_t>(n_max), K);
  const bool fold = keep.fold();
  const size_t doubles = nk + (keep.filtered ? 0 : nk) + (keep.predicted || fold ? 0 : nk) +
                         (keep.normalisers || fold ? 0 : n_max) + (keep.offsets ? 0 : n_max);
  const size_t bytes = sizeof(SmoothStorage) + doubles * sizeof(double) + smooth_scratch_bytes(n_max, K);
  void *block = large_block(bytes);
  if (block == nullptr) return nullptr;
  SmoothStorage *s = static_cast<SmoothStorage *>(block);
  double *p = reinterpret_cast<double *>(s + 1);
  auto take = [&p](bool needed, size_t count) {
    double *q = needed ? p : nullptr;
    if (needed) p += count;
    return q;
  };
  s->fold = fold;
  s->emis = take(true, nk);
  s->filtered = take(!keep.filtered, nk);
  s->predicted = take(!keep.predicted && !fold, nk);
  s->normalisers = take(!keep.normalisers && !fold, n_max);
  s->offsets = take(!keep.offsets, n_max);
  s->scratch = p;
  return s;
}

void smooth_storage_free(SmoothStorage *s) { large_free(s); }

struct SmoothManyJob {
  static constexpr bool ordered = false;
  const orvanet_model *model;
  const int32_t *lengths;
  const int64_t *starts;
  const double *x;
  int32_t width;
  double *filtered, *predicted, *smoothed, *normalisers, *offsets, *loglik;
  SmoothStorage **storage;
  int run(int32_t thread, int32_t s, Progress *progress, int64_t *at) {
    SmoothStorage &w = *storage[thread];
    const int32_t n = lengths[s], K = model->K;
    const int64_t o = starts[s];
    double *off = offsets != nullptr ? offsets + o : w.offsets;
    int status = orvanet_emission_likelihoods(model, n, x + cells(o, width), w.emis, off, at);
    if (status != ORVANET_OK) return status;
    double *f = filtered != nullptr ? filtered + cells(o, K) : w.filtered;
    if (w.fold) {
      // The log-likelihood, as orvanet_estep makes it: the running total
      // of the terms log(z[t]) + off[t].
      status = smooth_core(n, K, w.emis, model->init, model->pi, f, w.emis, smoothed + cells(o, K), off, w.scratch,
                           at, progress);
      if (status != ORVANET_OK) return status;
      double total = 0.0;
      for (int32_t t = 0; t < n; ++t) total = total + off[t];
      if (loglik != nullptr) loglik[s] = total;
      return ORVANET_OK;
    }
    double *g = predicted != nullptr ? predicted + cells(o, K) : w.predicted;
    status = smooth_core(n, K, w.emis, model->init, model->pi, f, g, smoothed + cells(o, K), nullptr, w.scratch, at,
                         progress);
    if (status != ORVANET_OK) return status;
    // The normalisers and the log-likelihood, as orvanet_smooth and
    // orvanet_estep make them.
    double *z = normalisers != nullptr ? normalisers + o : w.normalisers;
    double total = 0.0;
    for (int32_t t = 0; t < n; ++t) {
      const double *gt = g + cells(t, K), *et = w.emis + cells(t, K);
      double zt = 0.0;
      for (int32_t j = 0; j < K; ++j) zt = zt + gt[j] * et[j];
      z[t] = zt;
      total = total + (det_log(zt) + off[t]);
    }
    if (loglik != nullptr) loglik[s] = total;
    return ORVANET_OK;
  }
  void add(int32_t) {}
};

// The working storage of one thread's decoding: the log-likelihoods, and
// the decoding's own.
struct DecodeStorage {
  double *logp;
  ViterbiStorage *viterbi;
};

DecodeStorage *decode_storage_new(size_t n_max, int32_t K) {
  DecodeStorage *s = static_cast<DecodeStorage *>(std::malloc(sizeof(DecodeStorage)));
  if (s == nullptr) return nullptr;
  s->logp = static_cast<double *>(std::malloc(cells(static_cast<int64_t>(n_max), K) * sizeof(double)));
  s->viterbi = viterbi_storage_new(n_max, K);
  if (s->logp == nullptr || s->viterbi == nullptr) {
    std::free(s->logp);
    viterbi_storage_free(s->viterbi);
    std::free(s);
    return nullptr;
  }
  return s;
}

void decode_storage_free(DecodeStorage *s) {
  std::free(s->logp);
  viterbi_storage_free(s->viterbi);
  std::free(s);
}

struct ViterbiManyJob {
  static constexpr bool ordered = false;
  const orvanet_model *model;
  const int32_t *lengths;
  const int64_t *starts;
  const double *x;
  int32_t width;
  const double *log_init, *log_pi;
  int32_t *paths;
  double *log_probs;
  DecodeStorage **storage;
  int run(int32_t thread, int32_t s, Progress *progress, int64_t *at) {
    DecodeStorage &w = *storage[thread];
    const int32_t n = lengths[s], K = model->K;
    const int64_t o = starts[s];
    int status = orvanet_log_likelihoods(model, n, x + cells(o, width), w.logp, at);
    if (status != ORVANET_OK) return status;
    double log_prob = 0.0;
    status = viterbi_sequence(n, K, w.logp, log_init, log_pi, paths + o, &log_prob, at, w.viterbi, *progress);
    if (status == ORVANET_OK && log_probs != nullptr) log_probs[s] = log_prob;
    return status;
  }
  void add(int32_t) {}
};

// The E-steps of a fit: each sequence's statistics to its slot of the ring
// (to `one` on the serial path), added into acc in sequence order.
struct FitJob {
  static constexpr bool ordered = true;
  const orvanet_model *model;
  const double *centre;
  const int32_t *lengths;
  const int64_t *starts;
  const double *x;
  int32_t width;
  size_t ns;
  int64_t window;
  double *slots, *one, *acc;
  EstepStorage **storage;
  double *slot(int32_t s) { return slots == nullptr ? one : slots + ns * static_cast<size_t>(s % window); }
  int run(int32_t thread, int32_t s, Progress *p, int64_t *at) {
    return estep_sequence(model, lengths[s], x + cells(starts[s], width), centre, slot(s), storage[thread], at, p);
  }
  void add(int32_t s) { orvanet_stats_add(static_cast<int64_t>(ns), acc, slot(s)); }
};

// The checks and storage that the three many-sequence calls share.
struct ManyCall {
  Buffer<int64_t> starts;
  int32_t longest = 0, threads = 0;
  int status = ORVANET_OK;
  ManyCall(const orvanet_model *model, int32_t n_seq, const int32_t *lengths, const double *x, int32_t n_threads,
           int32_t *failed_sequence)
      : starts(n_seq > 0 ? static_cast<size_t>(n_seq) : 1) {
    if (!model_valid(model) || n_seq < 1 || !lengths || !x || n_threads < 0) {
      status = ORVANET_ERR_ARGUMENT;
    } else if (!starts.ok()) {
      status = ORVANET_ERR_NO_MEMORY;
    } else if (!sequence_starts(n_seq, lengths, starts.get(), &longest, failed_sequence)) {
      status = ORVANET_ERR_ARGUMENT;
    } else {
      threads = thread_count(n_threads, n_seq);
    }
  }
};

}  // namespace

namespace {

// The blocks of one run_blocks call, claimed in turn by its threads.
struct BlockRun {
  std::atomic<int32_t> next{0};
  int32_t count;
  void (*job)(void *, int32_t);
  void *data;
  void work() {
    for (int32_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(data, b);
  }
};

void *block_worker(void *arg) {
  static_cast<BlockRun *>(arg)->work();
  return nullptr;
}

}  // namespace

void run_blocks(int32_t count, int32_t threads, void (*job)(void *, int32_t), void *data) {
  BlockRun run;
  run.count = count;
  run.job = job;
  run.data = data;
  const int32_t helpers = std::max<int32_t>(0, std::min(threads, count) - 1);
  constexpr int32_t kMostHelpers = 255;
  pthread_t ids[kMostHelpers];
  int32_t created = 0;
  if (helpers > 0) {
    sigset_t all, old;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    for (int32_t i = 0; i < std::min(helpers, kMostHelpers); ++i) {
      if (pthread_create(&ids[created], nullptr, block_worker, &run) != 0) break;  // the threads there are
      ++created;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  run.work();
  for (int32_t i = 0; i < created; ++i) pthread_join(ids[i], nullptr);
}

int32_t thread_count(int32_t requested, int32_t n_seq) {
  const int32_t want = requested == 0 ? available_cores() : requested;
  return std::max<int32_t>(1, std::min(want, n_seq));
}

EstepTeam::EstepTeam(int32_t n_seq, const int32_t *lengths, const double *x, const orvanet_model *shape,
                     int32_t threads)
    : n_seq_(n_seq), lengths_(lengths), x_(x), width_(orvanet_obs_width(shape->family, shape->dim)),
      ns_(static_cast<size_t>(orvanet_stats_size(shape->family, shape->K, shape->dim))) {
  starts_ = static_cast<int64_t *>(std::malloc(static_cast<size_t>(n_seq) * sizeof(int64_t)));
  int32_t longest = 0;
  if (starts_ == nullptr || !sequence_starts(n_seq, lengths, starts_, &longest, nullptr)) return;
  threads_ = threads;
  const int32_t K = shape->K;
  storage_ = storage_for<EstepStorage>(
      &threads_, [&] { return estep_storage_new(static_cast<size_t>(longest), K); }); 
  if (threads_ == 0) return;
  if (threads_ > 1) {
    // The ring: room for every sequence where that is small (4 MB), and at
    // least two sequences per thread, so that a long sequence holds the
    // others up only once they are that far ahead of it.
    const int64_t roomy = static_cast<int64_t>((size_t{1} << 19) / std::max<size_t>(ns_, 1));
    window_ = static_cast<int32_t>(std::min<int64_t>(n_seq, std::max<int64_t>(2 * static_cast<int64_t>(threads_), roomy)));
    slots_ = static_cast<double *>(std::malloc(cells(window_, 1) * ns_ * sizeof(double) + static_cast<size_t>(window_)));
    if (slots_ == nullptr) {
      // One thread needs no ring.
      for (int32_t i = 1; i < threads_; ++i) estep_storage_free(storage_[i]);
      threads_ = 1;
      window_ = 1;
    }
  }
  ok_ = true;
}

void EstepTeam::share_inner(int32_t requested) {
  if (!ok_) return;
  const int32_t want = requested == 0 ? available_cores() : requested;
  const int32_t each = std::max<int32_t>(1, want / std::max<int32_t>(threads_, 1));
  for (int32_t i = 0; i < threads_; ++i) estep_storage_threads(storage_[i], each);
}

EstepTeam::~EstepTeam() {
  release_all(storage_, threads_, estep_storage_free);
  std::free(slots_);
  std::free(starts_);
}

int EstepTeam::sum(const orvanet_model *model, const double *centre, double *acc, double *one, int64_t *where,
                   Progress *progress) {
  std::memset(acc, 0, ns_ * sizeof(double));
  FitJob job{model, centre, lengths_, starts_, x_, width_, ns_, window_, threads_ > 1 ? slots_ : nullptr, one, acc, storage_};
  char *ready = slots_ != nullptr ? reinterpret_cast<char *>(slots_ + cells(window_, 1) * ns_) : nullptr;
  return run_pass(job, threads_, n_seq_, starts_, window_, ready, progress, where, nullptr);
}

}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_estep_many_threads(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                                  const double *x, double *stats, int64_t *where,
                                                  int32_t *failed_sequence, int32_t n_threads) {
  if (!stats) return ORVANET_ERR_ARGUMENT;
  ManyCall call(model, n_seq, lengths, x, n_threads, failed_sequence);
  if (call.status != ORVANET_OK) return call.status;
  // As orvanet_estep_many: a sequence with no observed value is refused first.
  const int32_t gap = first_missing_sequence(model, n_seq, lengths, x);
  if (gap >= 0) {
    if (where != nullptr) *where = gap;
    if (failed_sequence != nullptr) *failed_sequence = gap;
    return ORVANET_ERR_ALL_MISSING;
  }
  int32_t threads = call.threads;
  const size_t longest = static_cast<size_t>(call.longest);
  const int32_t K = model->K;
  EstepStorage **storage =
      storage_for<EstepStorage>(&threads, [&] { return estep_storage_new(longest, K); });
  if (threads == 0) return ORVANET_ERR_NO_MEMORY;
  EstepManyJob job{model,
                   lengths,
                   call.starts.get(),
                   x,
                   orvanet_obs_width(model->family, model->dim),
                   static_cast<size_t>(orvanet_stats_size(model->family, K, model->dim)),
                   stats,
                   storage};
  const int status = run_pass(job, threads, n_seq, call.starts.get(), 0, nullptr, nullptr, where, failed_sequence);
  release_all(storage, threads, estep_storage_free);
  return status;
}

ORVANET_MODELS_API int orvanet_smooth_many(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                           const double *x, double *filtered, double *predicted, double *smoothed,
                                           double *normalisers, double *offsets, double *loglik, int32_t n_threads,
                                           int64_t *where, int32_t *failed_sequence,
                                           const orvanet_monitor *monitor) {
  if (!smoothed) return ORVANET_ERR_ARGUMENT;
  ManyCall call(model, n_seq, lengths, x, n_threads, failed_sequence);
  if (call.status != ORVANET_OK) return call.status;
  int32_t threads = call.threads;
  const size_t longest = static_cast<size_t>(call.longest);
  const int32_t K = model->K;
  SmoothStorage **storage =
      storage_for<SmoothStorage>(&threads, [&] {
        return smooth_storage_new(longest, K, {filtered != nullptr, predicted != nullptr, normalisers != nullptr,
                                               offsets != nullptr});
      });
  if (threads == 0) return ORVANET_ERR_NO_MEMORY;
  const int64_t n_total = call.starts[static_cast<size_t>(n_seq) - 1] + lengths[n_seq - 1];
  Progress progress(monitor != nullptr ? monitor->fn : nullptr, monitor != nullptr ? monitor->data : nullptr,
                    ORVANET_STAGE_SMOOTH, 2 * n_total);
  SmoothManyJob job{model,    lengths,   call.starts.get(), x,      orvanet_obs_width(model->family, model->dim),
                    filtered, predicted, smoothed,          normalisers, offsets, loglik, storage};
  const int status =
      run_pass(job, threads, n_seq, call.starts.get(), 0, nullptr, &progress, where, failed_sequence);
  release_all(storage, threads, smooth_storage_free);
  return status;
}

ORVANET_MODELS_API int orvanet_viterbi_many(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                            const double *x, int32_t *paths, double *log_probs, int32_t n_threads,
                                            int64_t *where, int32_t *failed_sequence,
                                            const orvanet_monitor *monitor) {
  if (!paths) return ORVANET_ERR_ARGUMENT;
  ManyCall call(model, n_seq, lengths, x, n_threads, failed_sequence);
  if (call.status != ORVANET_OK) return call.status;
  const int32_t K = model->K;
  // orvanet_log of init and pi, as orvanet_viterbi takes them (a valid
  // model's are finite or -inf).
  Buffer<double> logs(cells(1, K) + cells(K, K));
  if (!logs.ok()) return ORVANET_ERR_NO_MEMORY;
  double *log_init = logs.get(), *log_pi = log_init + K;
  for (int32_t j = 0; j < K; ++j) log_init[j] = det_log(model->init[j]);
  for (size_t c = 0; c < cells(K, K); ++c) log_pi[c] = det_log(model->pi[c]);
  int32_t threads = call.threads;
  const size_t longest = static_cast<size_t>(call.longest);
  DecodeStorage **storage =
      storage_for<DecodeStorage>(&threads, [&] { return decode_storage_new(longest, K); });
  if (threads == 0) return ORVANET_ERR_NO_MEMORY;
  const int64_t n_total = call.starts[static_cast<size_t>(n_seq) - 1] + lengths[n_seq - 1];
  Progress progress(monitor != nullptr ? monitor->fn : nullptr, monitor != nullptr ? monitor->data : nullptr,
                    ORVANET_STAGE_VITERBI, n_total);
  ViterbiManyJob job{model,   lengths, call.starts.get(), x, orvanet_obs_width(model->family, model->dim),
                     log_init, log_pi, paths,            log_probs, storage};
  const int status =
      run_pass(job, threads, n_seq, call.starts.get(), 0, nullptr, &progress, where, failed_sequence);
  release_all(storage, threads, decode_storage_free);
  return status;
}

}  // extern "C"
