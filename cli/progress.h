// progress.h - a progress line on standard error for long runs.
//
// Contents: Progress, report_fit (the models library's progress callback).
//
// When standard error is a terminal, a thread of its own redraws one line
// ("orvanet: reading data.tsv: 41%, 4100000 lines, 2.1 s") four times a
// second, from the moment the run has taken more than a second; the line is
// erased when the Progress ends. Elsewhere (a file, a pipe) nothing is
// printed and no thread is started. The step being timed sets its label and
// its counts; they are read by the drawing thread without locks. A fit sets
// where it is instead ("fitting ...: restart 2/4, iteration 17 (41%), loglik
// -1234.5678, 3.2 s": the share is that of the current pass over the data),
// from the models library's progress callback (report_fit). The line is cut
// to the terminal's width.
#ifndef ORVANET_CLI_PROGRESS_H
#define ORVANET_CLI_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "orvanet_models.h"

namespace orvanet_cli {

class Progress {
 public:
  // Draws only when `enabled` (standard error is a terminal).
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Starts a step: its label, and what it counts (e.g. "lines"), if anything.
  void step(const std::string &label, const char *unit = nullptr);
  // The share done of the step, 0..1, when it is known.
  void fraction(double done) {
    permille_.store((int)(done * 1000.0), std::memory_order_relaxed);
  }
  void count(std::int64_t n) { count_.store(n, std::memory_order_relaxed); }
  // Where a fit is: the restart (from 0) of n_restarts, the E-steps done in
  // it, the last log-likelihood (NaN before one), the share done of the
  // current pass over the data.
  void fit(int restart, int n_restarts, int iteration, double loglik, double pass_done) {
    fit_restart_.store(restart, std::memory_order_relaxed);
    fit_restarts_.store(n_restarts, std::memory_order_relaxed);
    fit_loglik_.store(loglik, std::memory_order_relaxed);
    permille_.store((int)(pass_done * 1000.0), std::memory_order_relaxed);
    fit_iteration_.store(iteration, std::memory_order_relaxed);
  }

 private:
  void run();
  void draw();

  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point step_start_;
  std::mutex mutex_;  // guards label_, unit_, step_start_, stop_, drawn_
  std::condition_variable wake_;
  std::string label_;
  const char *unit_ = nullptr;
  bool stop_ = false;
  bool drawn_ = false;
  std::atomic<int> permille_{-1};
  std::atomic<std::int64_t> count_{-1};
  std::atomic<int> fit_iteration_{-1};  // -1: no fit reported in this step
  std::atomic<int> fit_restart_{0}, fit_restarts_{0};
  std::atomic<double> fit_loglik_{0.0};
  std::thread thread_;
};

// The fit's progress callback: `data` is the Progress. Returns 0 always: a
// fatal signal ends the command at once (see output_file.h), without waiting
// for the library to return.
int report_fit(void *data, const orvanet_progress *progress);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_PROGRESS_H
