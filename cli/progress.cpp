// progress.cpp - draws the progress line (see progress.h).
//
// Contents: Progress's constructor, step, the drawing thread, the destructor.
#include "progress.h"

#include <cstdio>

namespace orvanet_cli {

using Clock = std::chrono::steady_clock;

Progress::Progress(bool enabled) : enabled_(enabled), start_(Clock::now()), step_start_(start_) {
  if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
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
  unit_ = unit;
  step_start_ = Clock::now();
  permille_.store(-1, std::memory_order_relaxed);
  count_.store(-1, std::memory_order_relaxed);
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_) break;
    if (Clock::now() - start_ > std::chrono::seconds(1)) draw();
  }
}

// Called with mutex_ held.
void Progress::draw() {
  if (label_.empty()) return;
  char detail[96] = "";
  int used = 0;
  const int permille = permille_.load(std::memory_order_relaxed);
  const std::int64_t count = count_.load(std::memory_order_relaxed);
  if (permille >= 0)
    used += std::snprintf(detail + used, sizeof detail - used, ": %d%%", permille / 10);
  if (count >= 0 && unit_)
    used += std::snprintf(detail + used, sizeof detail - used, "%s %lld %s",
                          used ? "," : ":", (long long)count, unit_);
  const double seconds = std::chrono::duration<double>(Clock::now() - step_start_).count();
  std::fprintf(stderr, "\rorvanet: %s%s%s %.1f s\033[K", label_.c_str(), detail,
               used ? "," : ":", seconds);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace orvanet_cli
