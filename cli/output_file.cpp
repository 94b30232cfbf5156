// output_file.cpp - TextSink and PendingFile (see output_file.h).
//
// Contents: TextSink's formatting and writes; the temporary-file registry and
// its signal handler; PendingFile.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "errors.h"

namespace orvanet_cli {

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}

TextSink::TextSink(int fd, std::string what)
    : fd_(fd), what_(std::move(what)), buffer_(kBufferSize) {}

void TextSink::drain() {
  const char *p = buffer_.data();
  std::size_t left = used_;
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      io_failure("cannot write " + what_ + ": " + std::strerror(errno));
    }
    p += w;
    left -= (std::size_t)w;
  }
  used_ = 0;
}

void TextSink::flush() { drain(); }

TextSink &TextSink::put(std::string_view text) {
  while (!text.empty()) {
    if (used_ == buffer_.size()) drain();
    const std::size_t n = std::min(text.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
  return *this;
}

TextSink &TextSink::integer(std::int64_t v) {
  reserve(24);
  auto r = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v);
  used_ = (std::size_t)(r.ptr - buffer_.data());
  return *this;
}

TextSink &TextSink::shortest(double v) {
  reserve(32);
  auto r = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v);
  used_ = (std::size_t)(r.ptr - buffer_.data());
  return *this;
}

TextSink &TextSink::exact(double v) {
  reserve(32);
  used_ += (std::size_t)std::snprintf(buffer_.data() + used_, 32, "%.17g", v);
  return *this;
}

TextSink &TextSink::fixed(double v, int decimals) {
  reserve(48);
  auto r = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v,
                         std::chars_format::fixed, decimals);
  used_ = (std::size_t)(r.ptr - buffer_.data());
  return *this;
}

// The temporary files not yet committed, for the signal handler. A slot holds
// a heap copy of the name that stays alive while the slot is in use.
namespace {

constexpr int kSlots = 8;
const char *volatile pending_names[kSlots];

extern "C" void remove_pending_and_die(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (const char *name = pending_names[i]) ::unlink(name);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  struct stat st;
  if (base.empty() || (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    io_failure("cannot write '" + path_ + "': " + std::strerror(EISDIR));
  temporary_ = folder + "." + base + ".XXXXXX";
  install_handlers();
  for (int i = 0; i < kSlots; ++i)
    if (!pending_names[i]) {
      slot_ = i;
      break;
    }
  // Blocked signals keep the handler from seeing a file that is being made.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  fd_ = ::mkstemp(&temporary_[0]);
  const int error = errno;
  if (fd_ >= 0 && slot_ >= 0) pending_names[slot_] = temporary_.c_str();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd_ < 0) io_failure("cannot write '" + path_ + "': " + std::strerror(error));
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
  if (slot_ >= 0) pending_names[slot_] = nullptr;
}

void PendingFile::commit() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int failed = ::fchmod(fd_, 0666 & ~mask) != 0 ? errno : 0;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !failed) failed = errno;
  if (!failed && ::rename(temporary_.c_str(), path_.c_str()) != 0) failed = errno;
  if (failed) io_failure("cannot write '" + path_ + "': " + std::strerror(failed));
  committed_ = true;
}

}  // namespace orvanet_cli
