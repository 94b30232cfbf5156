// files_test.cpp - what `orvanet segment` guarantees about its output files:
// nothing is written where it must not be, and a file appears whole or not
// at all.
//
// Contents: the fixtures; closed standard streams (a closed standard output
// fails the run and touches no file); outputs that are the input, or one
// file for both outputs, under other spellings (refused, nothing changed);
// the permission bits of a replaced file and of a new one; runs killed
// while fitting, one sequence or several on threads (nothing left beside
// the targets, even after SIGKILL); the
// order of the system calls that put a file in place (synced before it is
// renamed, the folder synced after), seen with strace when it is there.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

using cli_test::list_folder;
using cli_test::Outcome;
using cli_test::read_file;
using cli_test::run_orvanet;
using cli_test::run_orvanet_with;
using cli_test::ScratchDir;
using cli_test::Started;
using cli_test::Streams;

namespace {

// Eight values in two regimes.
const std::string kTwo = "1.0\n1.2\n0.9\n1.1\n5.0\n5.2\n4.9\n5.1\n";
const std::string kOld = "old\n";

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The posteriors table and the plot of a successful run on kTwo.
void expect_written(const ScratchDir &dir, const std::string &posteriors, const std::string &plot) {
  EXPECT_TRUE(starts_with(read_file(dir.file(posteriors)), "position\tstate\tp_0\tp_1\n"))
      << read_file(dir.file(posteriors));
  EXPECT_NE(read_file(dir.file(plot)).find("</svg>"), std::string::npos);
}

// --- Closed standard streams --------------------------------------------

struct ClosedCase {
  const char *name;
  std::vector<int> closed;
  std::vector<std::string> args;  // after "segment --posteriors keep.post --plot plot.svg"
  int status;
  std::string err;  // when standard error is open
};

TEST(ClosedStreams, StdoutClosedFailsOthersAreFilled) {
  const std::vector<ClosedCase> cases = {
      {"standard output", {1}, {"b.txt"}, 1, "orvanet: cannot write standard output: it is closed\n"},
      {"standard output, --version", {1}, {"--version"}, 1,
       "orvanet: cannot write standard output: it is closed\n"},
      {"standard output and input", {0, 1}, {"b.txt"}, 1,
       "orvanet: cannot write standard output: it is closed\n"},
      {"all three", {0, 1, 2}, {"b.txt"}, 1, ""},
      {"standard input, a file is read", {0}, {"b.txt"}, 0, ""},
      {"standard input, read as -", {0}, {"-"}, 2,
       "orvanet: standard input, line 1: no data: the input is empty\n"},
      {"standard error", {2}, {"b.txt"}, 0, ""},
  };
  for (const ClosedCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("b.txt", kTwo);
    dir.write("keep.post", kOld);
    std::vector<std::string> args = {"segment", "--posteriors", "keep.post", "--plot", "plot.svg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Streams streams;
    streams.closed = c.closed;
    const Outcome r = run_orvanet_with(args, dir.path(), streams);
    EXPECT_EQ(r.status, c.status) << r.err;
    const bool stderr_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
    if (stderr_open) EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      expect_written(dir, "keep.post", "plot.svg");
    } else {
      EXPECT_EQ(read_file(dir.file("keep.post")), kOld);
      EXPECT_EQ(list_folder(dir.path()), (std::set<std::string>{"b.txt", "keep.post"}));
    }
  }
}

// --- Outputs that are the input, or one file twice ----------------------

struct SameCase {
  const char *name;
  std::vector<std::string> args;  // after "segment"
  std::string err;                // without " (see orvanet segment --help)"
  bool stdin_is_b = false;
};

TEST(SameFile, RefusedByIdentityNothingChanged) {
  ScratchDir dir;
  const std::vector<SameCase> cases = {
      {"posteriors is the input", {"--posteriors", "b.tsv", "b.tsv"},
       "--posteriors 'b.tsv' and the input 'b.tsv' are the same file"},
      {"plot is the input, other spelling", {"--plot", "./c.svg", "c.svg"},
       "--plot './c.svg' and the input 'c.svg' are the same file"},
      {"through a folder and back", {"--posteriors", "sub/../b.tsv", "b.tsv"},
       "--posteriors 'sub/../b.tsv' and the input 'b.tsv' are the same file"},
      {"absolute path", {"--plot", dir.file("c.svg"), "c.svg"},
       "--plot '" + dir.file("c.svg") + "' and the input 'c.svg' are the same file"},
      {"a symbolic link to the input", {"--posteriors", "link.tsv", "b.tsv"},
       "--posteriors 'link.tsv' and the input 'b.tsv' are the same file"},
      {"a hard link of the input", {"--posteriors", "hard.tsv", "b.tsv"},
       "--posteriors 'hard.tsv' and the input 'b.tsv' are the same file"},
      {"the file standard input reads", {"--posteriors", "b.tsv", "-"},
       "--posteriors 'b.tsv' and the input (standard input) are the same file", true},
      {"both outputs, a new file", {"--posteriors", "x.svg", "--plot", "./x.svg", "b.tsv"},
       "--posteriors 'x.svg' and --plot './x.svg' name the same file"},
      {"both outputs, a new file in a subfolder",
       {"--posteriors", "sub/x.svg", "--plot", "sub/../sub/x.svg", "b.tsv"},
       "--posteriors 'sub/x.svg' and --plot 'sub/../sub/x.svg' name the same file"},
      {"both outputs, an existing file", {"--posteriors", "old.svg", "--plot", "sub/../old.svg", "b.tsv"},
       "--posteriors 'old.svg' and --plot 'sub/../old.svg' name the same file"},
      {"both outputs, the same spelling", {"--posteriors", "x.svg", "--plot", "x.svg", "b.tsv"},
       "--posteriors 'x.svg' and --plot 'x.svg' name the same file"},
  };
  dir.write("b.tsv", kTwo);
  dir.write("c.svg", kTwo);  // a plot's name, but the input
  dir.write("old.svg", kOld);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("b.tsv", dir.file("link.tsv").c_str()), 0);
  ASSERT_EQ(link(dir.file("b.tsv").c_str(), dir.file("hard.tsv").c_str()), 0);
  const std::set<std::string> before = list_folder(dir.path());
  for (const SameCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"segment"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Streams streams;
    if (c.stdin_is_b) streams.stdin_path = dir.file("b.tsv");
    const Outcome r = run_orvanet_with(args, dir.path(), streams);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "orvanet: " + c.err + " (see orvanet segment --help)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_folder(dir.path()), before);
    EXPECT_EQ(list_folder(dir.file("sub")), std::set<std::string>{});
    EXPECT_EQ(read_file(dir.file("b.tsv")), kTwo);
    EXPECT_EQ(read_file(dir.file("c.svg")), kTwo);
    EXPECT_EQ(read_file(dir.file("old.svg")), kOld);
  }
  // Different files under like names are written.
  const Outcome ok = run_orvanet({"segment", "--posteriors", "sub/b.tsv", "--plot", "b.svg", "b.tsv"},
                                 dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  expect_written(dir, "sub/b.tsv", "b.svg");
}

// --- Permission bits ----------------------------------------------------

TEST(Permissions, ReplacedFileKeepsItsBitsNewFileFollowsTheUmask) {
  struct Perm {
    int existing;  // the old file's mode; -1: no old file
    mode_t umask;
    int expected;
  };
  const std::vector<Perm> cases = {
      {0640, 022, 0640}, {0600, 022, 0600}, {0755, 077, 0755}, {0444, 022, 0444},
      {-1, 022, 0644},   {-1, 077, 0600},   {-1, 002, 0664},
  };
  for (const Perm &c : cases) {
    SCOPED_TRACE(::testing::Message() << "old mode " << std::oct << c.existing << ", umask " << c.umask);
    ScratchDir dir;
    dir.write("b.txt", kTwo);
    for (const char *name : {"post.tsv", "plot.svg"})
      if (c.existing >= 0) {
        dir.write(name, kOld);
        ASSERT_EQ(chmod(dir.file(name).c_str(), (mode_t)c.existing), 0);
      }
    const mode_t saved = umask(c.umask);  // the command inherits it
    const Outcome r = run_orvanet({"segment", "--posteriors", "post.tsv", "--plot", "plot.svg", "b.txt"},
                                  dir.path());
    umask(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_written(dir, "post.tsv", "plot.svg");
    for (const char *name : {"post.tsv", "plot.svg"}) {
      struct stat st;
      ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, (mode_t)c.expected) << name << " has " << std::oct << (st.st_mode & 07777);
    }
  }
}

// --- Killed runs ----------------------------------------------------------

// The descriptors of process `pid` open on something in `folder`, besides
// the input `input`.
int files_open_in(pid_t pid, const std::string &folder, const std::string &input) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR *d = opendir(fds.c_str())) {
    while (dirent *e = readdir(d)) {
      char target[4096];
      const ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      const std::string t(target, (std::size_t)len);
      if (starts_with(t, folder + "/") && t != input) ++n;
    }
    closedir(d);
  }
  return n;
}

bool unnamed_files_supported(const std::string &folder) {
#ifdef O_TMPFILE
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return access("/proc/self/fd", X_OK) == 0;
#else
  (void)folder;
  return false;
#endif
}

// One sequence, and eight fitted on four threads (the signal then reaches
// a process with threads of the models library running).
TEST(Killed, WhileFittingLeavesNothingBehind) {
  const std::string one = cli_test::noisy_regimes(20000);
  std::string eight;
  std::size_t line = 0;
  for (std::size_t at = 0; at < one.size(); ++line) {
    const std::size_t nl = one.find('\n', at);
    eight += "s" + std::to_string(line % 8) + " " + one.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  struct Input {
    const char *name;
    const std::string &text;
    std::vector<std::string> args;
  };
  const std::vector<Input> inputs = {
      {"one sequence", one, {}},
      {"eight sequences on four threads", eight, {"--sequence-column", "1", "--column", "2", "--threads", "4"}}};
  // A command started under nohup (or by a shell that ignores a signal)
  // inherits the ignored disposition and rightly keeps it: the signals
  // this test sends are made to take their default action in the commands
  // it starts, whatever the test itself inherited.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, SIG_DFL);
  for (const Input &in : inputs) {
    for (int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(::testing::Message() << in.name << ", signal " << sig);
      ScratchDir dir;
      if (sig == SIGKILL && !unnamed_files_supported(dir.path())) {
        std::printf("the scratch folder's file system has no O_TMPFILE: SIGKILL is not checked\n");
        continue;
      }
      dir.write("long.txt", in.text);
      dir.write("keep.post", kOld);
      std::vector<std::string> args = {"segment", "--posteriors", "keep.post", "--plot", "plot.svg", "--restarts",
                                       "10000", "--max-iter", "1000000", "--tol", "0", "long.txt"};
      args.insert(args.end(), in.args.begin(), in.args.end());
      Started run(ORVANET_COMMAND, args, dir.path(), Streams{});
      // Both outputs are open once the input is read; the fit goes on for
      // seconds at least. Waits at most 30 s for them.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (files_open_in(run.pid(), dir.path(), dir.file("long.txt")) < 2 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(files_open_in(run.pid(), dir.path(), dir.file("long.txt")), 2)
          << "the outputs were not opened within 30 s";
      ASSERT_EQ(kill(run.pid(), sig), 0);
      const Outcome r = run.wait();
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_EQ(list_folder(dir.path()), (std::set<std::string>{"keep.post", "long.txt"}));
      EXPECT_EQ(read_file(dir.file("keep.post")), kOld);
    }
  }
}

// --- The order of the calls that put a file in place --------------------

// strace's path, when it is there and can trace; else empty.
std::string strace_path() {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) return "";
  std::string path;
  if (FILE *p = popen("command -v strace", "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, p)) path = line;
    pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

TEST(Durability, SyncedBeforeTheRenameFolderSyncedAfter) {
  const std::string strace = strace_path();
  if (strace.empty()) GTEST_SKIP() << "strace is not there or cannot trace";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    ScratchDir dir, trace;
    dir.write("b.txt", kTwo);
    if (existing) dir.write("post.tsv", kOld);
    // A leak check cannot run under ptrace: off in a sanitizer build.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    const Outcome r = cli_test::run_program(
        strace, {"-f", "-o", trace.file("calls"), "-E", asan_options, "-e",
                 "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat", ORVANET_COMMAND, "segment",
                 "--posteriors", "post.tsv", "b.txt"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The calls in order, each by its name.
    std::vector<std::string> calls;
    std::istringstream lines(read_file(trace.file("calls")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string pid, call;
      words >> pid >> call;
      call = call.substr(0, call.find('('));
      if (call == "fsync" || call == "fdatasync") calls.push_back("sync");
      else if (!call.empty() && call[0] != '+' && call[0] != '-') calls.push_back("place");
    }
    // One file: synced, put in place (a link and a rename, or a rename),
    // then the folder synced.
    ASSERT_GE(calls.size(), 3u) << read_file(trace.file("calls"));
    EXPECT_EQ(calls.front(), "sync") << read_file(trace.file("calls"));
    EXPECT_EQ(calls.back(), "sync") << read_file(trace.file("calls"));
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "place") << read_file(trace.file("calls"));
    EXPECT_TRUE(starts_with(read_file(dir.file("post.tsv")), "position\tstate\tp_0\tp_1\n"));
  }
}

}  // namespace
