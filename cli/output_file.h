// output_file.h - buffered text output and files that appear whole or not
// at all.
//
// Contents: TextSink, FileIdentity (identify, identify_fd, same_file),
// PendingFile.
//
// TextSink formats numbers with std::to_chars (the shortest text that reads
// back to the same double) or with %.17g, into a buffer written to a file
// descriptor in large blocks; a failed write throws (exit status 1, naming
// the path).
//
// PendingFile writes the data of a target path into a file of the target's
// folder that has no name (O_TMPFILE), where the file system allows it, or
// else under a hidden temporary name (".NAME.XXXXXX"). commit() gives the
// file the old target's permission bits (a new one: 0666 less the umask),
// syncs it to disk, puts it in place of the target in one rename (an
// unnamed file is first linked to a hidden name, since a link cannot
// replace a name) and syncs the folder. Until then the target is
// untouched. A PendingFile destroyed without commit() removes its file, and
// so does a fatal SIGINT, SIGTERM, SIGHUP or SIGPIPE; after SIGKILL an
// unnamed file is dropped by the file system, a named one stays.
//
// identify and same_file tell whether two paths (or a descriptor) are one
// file: by device and inode when it exists, else by the device and inode of
// its folder and its name there.
#ifndef ORVANET_CLI_OUTPUT_FILE_H
#define ORVANET_CLI_OUTPUT_FILE_H

#include <sys/types.h>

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

struct FileIdentity {
  bool known = false;   // false: neither the file nor its folder could be found
  bool exists = false;  // dev and ino are the file's; else its folder's
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;     // when !exists: the name in the folder
};

FileIdentity identify(const std::string &path);
FileIdentity identify_fd(int fd);
// Whether a and b are known to be the same file.
bool same_file(const FileIdentity &a, const FileIdentity &b);

class PendingFile {
 public:
  // Creates the temporary file; throws (exit status 1) when it cannot.
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // Puts the file in place of the path (see above). Throws on failure (the
  // file is then removed by the destructor).
  void commit();

 private:
  // Sets the temporary name (empty: none), where the signal handler sees it.
  void name_temporary(std::string name);

  std::string path_;
  std::string folder_;     // the target's folder, "." when the path has none
  std::string prefix_;     // the hidden names' start: "<folder>/.NAME."
  std::string temporary_;  // the temporary file's name; empty while it has none
  int fd_ = -1;
  int slot_ = -1;          // in the signal handler's list
  bool unnamed_ = false;   // made with O_TMPFILE
  bool committed_ = false;
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_OUTPUT_FILE_H
