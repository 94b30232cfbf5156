// progress.h - a progress line on standard error for long runs.
//
// Contents: Progress.
//
// When standard error is a terminal, a thread of its own redraws one line
// ("orvanet: reading data.tsv: 41%, 4100000 lines, 2.1 s") four times a
// second, from the moment the run has taken more than a second; the line is
// erased when the Progress ends. Elsewhere (a file, a pipe) nothing is
// printed and no thread is started. The step being timed sets its label and
// its counts; they are read by the drawing thread without locks.
#ifndef ORVANET_CLI_PROGRESS_H
#define ORVANET_CLI_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
  std::thread thread_;
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_PROGRESS_H
