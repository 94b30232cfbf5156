// output_file.h - buffered text output and files that appear whole or not
// at all.
//
// Contents: TextSink, PendingFile.
//
// TextSink formats numbers with std::to_chars (the shortest text that reads
// back to the same double) or with %.17g, into a buffer written to a file
// descriptor in large blocks; a failed write throws (exit status 1, naming
// the path).
//
// PendingFile writes under a temporary name in the target's folder
// (".NAME.XXXXXX") and renames it onto the target on commit(). Until then
// the target is untouched; a PendingFile that is destroyed without commit()
// removes its temporary file, and so does a fatal SIGINT, SIGTERM, SIGHUP
// or SIGPIPE. A failed run therefore leaves no half-written file.
#ifndef ORVANET_CLI_OUTPUT_FILE_H
#define ORVANET_CLI_OUTPUT_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet_cli {

class TextSink {
 public:
  // `what` names the destination in messages (a path, "standard output").
  TextSink(int fd, std::string what);
  TextSink(const TextSink &) = delete;
  TextSink &operator=(const TextSink &) = delete;

  TextSink &put(std::string_view text);
  TextSink &put(char c) {
    if (used_ == buffer_.size()) drain();
    buffer_[used_++] = c;
    return *this;
  }
  TextSink &integer(std::int64_t v);
  // The shortest decimal text that reads back to exactly v.
  TextSink &shortest(double v);
  // printf's %.17g: 17 significant digits, which also read back to exactly v.
  TextSink &exact(double v);
  // printf's %.Nf, for drawing coordinates.
  TextSink &fixed(double v, int decimals);
  // Writes out what is buffered; throws on failure.
  void flush();

 private:
  void reserve(std::size_t n) {
    if (buffer_.size() - used_ < n) drain();
  }
  void drain();

  int fd_;
  std::string what_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

class PendingFile {
 public:
  // Creates the temporary file; throws (exit status 1) when it cannot.
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // Closes the temporary file and renames it onto the path, with the
  // permissions the umask allows. Throws on failure (the temporary file is
  // then removed).
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1;
  bool committed_ = false;
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_OUTPUT_FILE_H
