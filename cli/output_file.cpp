// output_file.cpp - TextSink and PendingFile (see output_file.h).
//
// Contents: TextSink's formatting and writes; the temporary-file registry and
// its signal handler; identify, identify_fd, same_file; PendingFile.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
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

// The named temporary files not yet committed, for the signal handler. A
// slot holds a heap copy of the name that stays alive while the slot is in
// use.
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

// Blocks every signal while it lives, so that the handler never sees a
// file that is being made or a slot that is being changed.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// A name in the folder that is unlikely to exist: "<folder>.NAME.XXXXXX".
std::string temporary_name(const std::string &prefix) {
  static std::uint64_t counter = 0;
  std::uint64_t h = (std::uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
  h ^= ((std::uint64_t)::getpid() << 32) ^ ++counter * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = prefix;
  for (int i = 0; i < 6; ++i, h /= 62) name += digits[h % 62];
  return name;
}

// The folder part of a path, for opening ("." when there is none).
std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileIdentity identify(const std::string &path) {
  FileIdentity id;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.known = id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  const std::size_t slash = path.rfind('/');
  id.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(folder_of(path).c_str(), &st) == 0) {
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

FileIdentity identify_fd(int fd) {
  FileIdentity id;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    id.known = id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool same_file(const FileIdentity &a, const FileIdentity &b) {
  return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino &&
         a.name == b.name;
}

void PendingFile::name_temporary(std::string name) {
  SignalsBlocked blocked;
  temporary_ = std::move(name);
  if (slot_ >= 0) pending_names[slot_] = temporary_.empty() ? "" : temporary_.c_str();
}

PendingFile::PendingFile(std::string path) : path_(std::move(path)), folder_(folder_of(path_)) {
  const std::size_t slash = path_.rfind('/');
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  struct stat st;
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (base.empty() || (exists && S_ISDIR(st.st_mode)))
    io_failure("cannot write '" + path_ + "': " + std::strerror(EISDIR));
  // A device, a pipe or a socket would be replaced by a plain file.
  if (exists && !S_ISREG(st.st_mode))
    io_failure("cannot write '" + path_ + "': not a regular file (the command replaces the file "
               "it writes)");
  prefix_ = path_.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + base + ".";
  install_handlers();
  for (int i = 0; i < kSlots; ++i)
    if (!pending_names[i]) {
      slot_ = i;
      pending_names[i] = "";  // taken, no name yet (unlink("") removes nothing)
      break;
    }
#ifdef O_TMPFILE
  // An unnamed file in the target's folder: if the run is killed, even by
  // SIGKILL, the file system drops it. Giving it a name later goes through
  // /proc/self/fd, so without /proc the named way is taken.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed_ = fd_ >= 0;
  }
#endif
  if (!unnamed_) {
    // No unnamed file (the file system has none, or /proc is missing): a
    // hidden name in the folder, removed on failure and on the fatal signals.
    SignalsBlocked blocked;
    std::string name = prefix_ + "XXXXXX";
    fd_ = ::mkostemp(&name[0], O_CLOEXEC);
    const int error = errno;
    if (fd_ >= 0) {
      temporary_ = std::move(name);
      if (slot_ >= 0) pending_names[slot_] = temporary_.c_str();
    }
    errno = error;
  }
  const int error = fd_ < 0 ? errno : 0;
  if (fd_ >= 0 && fd_ <= 2) {  // main fills the standard descriptors first: never here
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    // The destructor does not run after a throw from here.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    name_temporary("");
    if (slot_ >= 0) pending_names[slot_] = nullptr;
    io_failure("cannot write '" + path_ + "': " +
               (error ? std::strerror(error) : "a standard stream is closed"));
  }
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  if (slot_ >= 0) pending_names[slot_] = nullptr;
}

void PendingFile::commit() {
  auto fail = [&](int error) {
    io_failure("cannot write '" + path_ + "': " + std::strerror(error));
  };
  // The old file's permission bits, or those a new file gets.
  mode_t mode;
  struct stat old;
  if (::stat(path_.c_str(), &old) == 0) {
    mode = old.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) fail(errno);
  // The data reach the disk before the name does: after a power loss the
  // target holds the old file or the new one, whole.
  if (::fsync(fd_) != 0) fail(errno);
  if (unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    struct stat st;
    // A new name is linked directly (linkat never replaces); an existing
    // one is replaced by a hidden link renamed over it.
    bool linked = false;
    if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        linked = true;
      else if (errno != EEXIST)
        fail(errno);
    }
    for (int attempt = 0; !linked; ++attempt) {
      name_temporary(temporary_name(prefix_));
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        break;
      const int error = errno;
      name_temporary("");
      if (error != EEXIST || attempt == 100) fail(error);
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (!temporary_.empty() && ::rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno);
  committed_ = true;
  name_temporary("");
  // The new name reaches the disk too. A folder that cannot be synced (some
  // file systems refuse) is left to the system.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int synced = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    if (synced == EIO || synced == ENOSPC || synced == EDQUOT) fail(synced);
  }
}

}  // namespace orvanet_cli
