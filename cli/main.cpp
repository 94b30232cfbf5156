// main.cpp - the orvanet command: dispatches to its subcommands.
//
// Contents: the top-level usage, --help and --version, the standard
// streams' check, main.
//
//   orvanet segment [OPTIONS] FILE   fit, decode and report a column of a file
//   orvanet demo [OPTIONS]           the simulated demo (the orvanet-demo program)
//
// Failures arrive as CliErrors and are printed as one line on standard error,
// "orvanet: ...", with their exit status (1: input/output, 2: bad input).
//
// Before anything else, descriptors 0, 1 and 2 are made valid, so that no
// file the command opens can take one of them (an output file given fd 1
// would receive what is printed). A closed standard input or standard error
// gets /dev/null; a closed standard output fails the command with status 1,
// since its results would be lost.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "errors.h"
#include "options.h"
#include "segment.h"

#ifndef ORVANET_VERSION
#define ORVANET_VERSION "unknown"
#endif

// The demo's entry point, compiled from the demo's own source.
extern "C" int orvanet_demo_main(int argc, char **argv);

namespace {

void print_usage(std::FILE *out) {
  std::fputs(
      "usage: orvanet COMMAND [OPTIONS]\n"
      "\n"
      "Hidden Markov chains on the command line.\n"
      "\n"
      "Commands:\n"
      "  segment FILE   fits a chain of K states to a column of FILE (- for standard\n"
      "                 input), decodes it and prints the model and its segments\n"
      "  demo           simulates a segmented signal, smooths it and plots it\n"
      "\n"
      "  orvanet COMMAND --help   the options of a command\n"
      "  orvanet --version        the version\n",
      out);
}

void print_version() { std::printf("orvanet " ORVANET_VERSION "\n"); }

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed.
// Returns the message of the failure: standard output was closed, or a
// descriptor could not be filled; nullptr when all is well.
const char *fill_standard_streams() {
  const char *failure = nullptr;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) failure = "cannot write standard output: it is closed";
    // The lowest free descriptor is this one: the lower ones are open.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return "cannot open /dev/null onto a closed standard stream";
    }
  }
  return failure;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace orvanet_cli;
  if (const char *failure = fill_standard_streams()) {
    std::fprintf(stderr, "orvanet: %s\n", failure);
    return exit_io;
  }
  if (argc < 2) {
    std::fputs("orvanet: no command given (see orvanet --help)\n", stderr);
    return exit_bad_input;
  }
  const char *command = argv[1];
  if (!std::strcmp(command, "-h") || !std::strcmp(command, "--help") ||
      !std::strcmp(command, "help")) {
    print_usage(stdout);
    return exit_ok;
  }
  if (!std::strcmp(command, "--version")) {
    print_version();
    return exit_ok;
  }
  if (!std::strcmp(command, "demo")) return orvanet_demo_main(argc - 1, argv + 1);
  if (std::strcmp(command, "segment") != 0) {
    std::fprintf(stderr, "orvanet: unknown command '%s' (the commands are segment and demo)\n",
                 command);
    return exit_bad_input;
  }
  try {
    SegmentOptions options;
    switch (parse_segment_options(argc - 1, argv + 1, options)) {
      case ParseOutcome::help:
        print_segment_usage(stdout);
        return exit_ok;
      case ParseOutcome::version:
        print_version();
        return exit_ok;
      case ParseOutcome::run:
        break;
    }
#if defined(__GLIBC__)
    // Large arrays that are freed and asked for again (the library's working
    // storage, call after call) are served from the heap and kept there,
    // rather than mapped and unmapped each time, so that the kernel does not
    // zero-fill their pages again and again.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
#endif
    return run_segment(options);
  } catch (const CliError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "orvanet: %s\n", e.message.c_str());
    return e.status;
  } catch (const std::bad_alloc &) {
    std::fputs("orvanet: not enough memory\n", stderr);
    return exit_io;
  }
}
