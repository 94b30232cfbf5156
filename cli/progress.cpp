// progress.cpp - draws the progress line (see progress.h).
//
// Contents: Progress's constructor, step, report_fit, the drawing thread,
// the destructor.
#include "progress.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanet_cli {

using Clock = std::chrono::steady_clock;

// The thread starts in the body, once every member is initialised, so run() never sees a
// half-built object.
Progress::Progress(bool enabled) : enabled_(enabled), start_(Clock::now()), step_start_(start_) {
  if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    // stop_ changes under the mutex because run() tests it while holding the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Ends run()'s wait at once instead of after up to 250 ms.
  wake_.notify_all();
  // After the join no other thread draws, so drawn_ can be read without the lock and nothing
  // reappears after the erase.
  thread_.join();
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void Progress::step(const std::string &label, const char *unit) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
  // Only the pointer is kept, so the text must outlive the step; a string literal does.
  unit_ = unit;
  step_start_ = Clock::now();
  // -1 means "not reported", which keeps the previous step's figures off the new label's line.
  // draw() also runs under mutex_, so it cannot run halfway through these resets.
  permille_.store(-1, std::memory_order_relaxed);
  count_.store(-1, std::memory_order_relaxed);
  fit_iteration_.store(-1, std::memory_order_relaxed);
}

int report_fit(void *data, const orvanet_progress *p) {
  if (p->stage == ORVANET_STAGE_FIT)
    static_cast<Progress *>(data)->fit(p->restart, p->n_restarts, p->iteration, p->loglik,
                                       p->total > 0 ? (double)p->done / (double)p->total : 0.0);
  return 0;
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The wait releases mutex_, which lets step() and the destructor in between drawings.
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_) break;
    // Measured from the start of the run, not of the step: a step begun after the first second is
    // drawn at the next wake.
    if (Clock::now() - start_ > std::chrono::seconds(1)) draw();
  }
}

// Called with mutex_ held.
void Progress::draw() {
  if (label_.empty()) return;
  char detail[160] = "";
  int used = 0;
  const int permille = permille_.load(std::memory_order_relaxed);
  const std::int64_t count = count_.load(std::memory_order_relaxed);
  const int iteration = fit_iteration_.load(std::memory_order_relaxed);
  if (iteration >= 0) {
    const int restarts = fit_restarts_.load(std::memory_order_relaxed);
    if (restarts > 1)
      used += std::snprintf(detail + used, sizeof detail - used, ": restart %d/%d,",
                            fit_restart_.load(std::memory_order_relaxed) + 1, restarts);
    else
      used += std::snprintf(detail + used, sizeof detail - used, ":");
    used += std::snprintf(detail + used, sizeof detail - used, " iteration %d (%d%%)", iteration,
                          permille / 10);
    const double loglik = fit_loglik_.load(std::memory_order_relaxed);
    if (!std::isnan(loglik))
      used += std::snprintf(detail + used, sizeof detail - used, ", loglik %.10g", loglik);
  } else if (permille >= 0)
    used += std::snprintf(detail + used, sizeof detail - used, ": %d%%", permille / 10);
  // A permille_ of 410 and a count of 4100000 "lines" give ": 41%, 4100000 lines"; without a share
  // the count follows the colon directly.
  if (count >= 0 && unit_)
    used += std::snprintf(detail + used, sizeof detail - used, "%s %lld %s",
                          used ? "," : ":", (long long)count, unit_);
  const double seconds = std::chrono::duration<double>(Clock::now() - step_start_).count();
  char line[512];
  int length = std::snprintf(line, sizeof line, "orvanet: %s%s%s %.1f s", label_.c_str(), detail,
                             used ? "," : ":", seconds);
  // snprintf returns the untruncated length, which may exceed what line holds.
  length = std::min(length, (int)sizeof line - 1);
  // A line wider than the terminal would wrap, and the next one would not
  // be drawn over it: cut it to the width.
  struct winsize ws;
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) length = std::min(length, ws.ws_col - 1);
  std::fprintf(stderr, "\r%.*s\033[K", length, line);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace orvanet_cli
