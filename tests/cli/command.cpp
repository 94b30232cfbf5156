// command.cpp - runs the orvanet command from the tests (see command.h).
//
// Contents: run_program, run_orvanet, run_orvanet_with, Started (posix_spawn in the given
// folder, with files for the three streams, or some of them closed), ScratchDir, read_file,
// noisy_regimes, list_folder.
#include "command.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ORVANET_COMMAND
#error "ORVANET_COMMAND must name the orvanet executable"
#endif

// Runs a program as a child process for tests and collects its exit status and output. The run
// functions build a Started and wait on it at once, while a test that holds a Started itself can
// act while the child is still running. Streams without a caller's path go through files in a
// scratch folder, so wait() reads the output back only after the child has ended. The rest makes
// test data and handles scratch folders and files.
extern char **environ;

namespace cli_test {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that can't be opened gives an empty set, the same as an empty folder.
std::set<std::string> list_folder(const std::string &path) {
  std::set<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

std::string noisy_regimes(int n) {
  std::string text;
  unsigned s = 12345;
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps, and the seed is fixed, so the same n always gives the same text.
    s = s * 1103515245u + 12345u;
    // The level switches between 0 and 4 every 500 lines (i = 499 gives 0, i = 500 gives 4, i =
    // 1000 gives 0 again), plus noise in [0, 1) from the top 16 bits of s.
    text += std::to_string((i / 500) % 2 * 4 + (double)(s >> 16) / 65536.0) + "\n";
  }
  return text;
}

ScratchDir::ScratchDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanet-cli-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {
void remove_tree(const std::string &path) {
  // lstat doesn't follow symbolic links, so a link to a folder is unlinked itself and its target's
  // contents stay.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &name : list_folder(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::string ScratchDir::write(const std::string &name, const std::string &content) const {
  const std::string p = file(name);
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is handed out.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

Outcome run_orvanet(const std::vector<std::string> &args, const std::string &cwd,
                const std::string &input, const std::string &stdin_path,
                const std::string &stdout_path) {
  return run_program(ORVANET_COMMAND, args, cwd, input, stdin_path, stdout_path);
}

Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                const std::string &cwd, const std::string &input,
                const std::string &stdin_path, const std::string &stdout_path) {
  Streams streams;
  streams.input = input;
  streams.stdin_path = stdin_path;
  streams.stdout_path = stdout_path;
  return Started(program, args, cwd, streams).wait();
}

Outcome run_orvanet_with(const std::vector<std::string> &args, const std::string &cwd,
                         const Streams &streams) {
  return Started(ORVANET_COMMAND, args, cwd, streams).wait();
}

Started::Started(const std::string &program, const std::vector<std::string> &args,
                 const std::string &cwd, const Streams &streams)
    : stdout_path_(streams.stdout_path), stderr_path_(streams.stderr_path) {
  const std::string in_path =
      streams.stdin_path.empty() ? io_.write("stdin", streams.input) : streams.stdin_path;
  const std::string out_path = stdout_path_.empty() ? io_.file("stdout") : stdout_path_;
  const std::string err_path = stderr_path_.empty() ? io_.file("stderr") : stderr_path_;

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer into argv_s, which must stay unchanged until posix_spawn returns.
  for (std::string &a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  auto closed = [&](int fd) {
    for (int c : streams.closed)
      if (c == fd) return true;
    return false;
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in order, so relative stream paths are resolved inside cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // A caller's stderr file must already exist, and it is opened without truncation, unlike stdout.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   stderr_path_.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY,
                                   0644);
  // The closes come after the opens, otherwise the opens would fill those descriptors again.
  for (int fd = 0; fd <= 2; ++fd)
    if (closed(fd)) posix_spawn_file_actions_addclose(&actions, fd);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv_s[0]);
}

Started::~Started() {
  // Only a child that wait() hasn't collected is killed, then reaped so that no zombie remains.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
  }
}

Outcome Started::wait() {
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0) {
  }
  // Keeps the destructor from signalling a process id that the system may have reused.
  pid_ = -1;
  Outcome r;
  // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (stdout_path_.empty()) r.out = read_file(io_.file("stdout"));
  if (stderr_path_.empty()) r.err = read_file(io_.file("stderr"));
  return r;
}

}  // namespace cli_test
