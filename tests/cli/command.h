// command.h - runs the orvanet command from the tests.
//
// Contents: Outcome (what a run gave), Streams, run_program, run_orvanet, run_orvanet_with,
// Started (a run in the background), ScratchDir (a folder of input files for one test),
// noisy_regimes, read_file, list_folder.
#ifndef ORVANET_TESTS_CLI_COMMAND_H
#define ORVANET_TESTS_CLI_COMMAND_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace cli_test {

struct Outcome {
  int status = -1;  // the exit status; 128 + N when killed by signal N
  std::string out, err;
};

// Runs `program` with `args` (after the program name) in folder `cwd`, with
// the streams as for run_orvanet below.
Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                const std::string &cwd, const std::string &input = "",
                const std::string &stdin_path = "", const std::string &stdout_path = "");

// Runs the command with `args` (after the program name) in folder `cwd`;
// standard input reads `input`, or the file `stdin_path` when it is given;
// standard output goes to `stdout_path` when it is given (then out is empty).
Outcome run_orvanet(const std::vector<std::string> &args, const std::string &cwd,
                const std::string &input = "", const std::string &stdin_path = "",
                const std::string &stdout_path = "");

// The standard streams of a run: standard input reads `input`, or the file
// `stdin_path` when it is given; standard output goes to `stdout_path` when
// it is given (then Outcome::out is empty), standard error to `stderr_path`
// (then Outcome::err is empty); the descriptors in `closed` (of 0, 1, 2) are
// closed when the program starts.
struct Streams {
  std::string input, stdin_path, stdout_path, stderr_path;
  std::vector<int> closed;
};

Outcome run_orvanet_with(const std::vector<std::string> &args, const std::string &cwd,
                         const Streams &streams);

// A fresh folder, removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes a file in the folder; returns its path.
  std::string write(const std::string &name, const std::string &content) const;

 private:
  std::string path_;
};

// A program started in the background (killed, if still running, when the
// Started is destroyed).
class Started {
 public:
  Started(const std::string &program, const std::vector<std::string> &args,
          const std::string &cwd, const Streams &streams);
  ~Started();
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the end of the run.
  Outcome wait();

 private:
  ScratchDir io_;
  std::string stdout_path_, stderr_path_;
  pid_t pid_ = -1;
};

// n values, one a line, in regimes of 500 around 0 and 4 with a uniform
// noise. Fitted with --restarts 10000 (each start at least two passes over
// the data), 20000 of them keep the command busy for seconds at least.
std::string noisy_regimes(int n);

std::string read_file(const std::string &path);
// The names in a folder (without . and ..).
std::set<std::string> list_folder(const std::string &path);

}  // namespace cli_test

#endif  // ORVANET_TESTS_CLI_COMMAND_H
