// errors.h - the two kinds of failure of the orvanet command.
//
// Contents: exit statuses, CliError, bad_input, io_failure.
//
// Every failure is thrown as a CliError carrying the exit status and the one
// line that main prints on standard error after "orvanet: ". Bad input or
// bad options exit with 2 and name the file and line (or the option); a
// failure to read or write exits with 1 and names the path.
#ifndef ORVANET_CLI_ERRORS_H
#define ORVANET_CLI_ERRORS_H

#include <string>

namespace orvanet_cli {

enum ExitStatus { exit_ok = 0, exit_io = 1, exit_bad_input = 2 };

struct CliError {
  int status;
  std::string message;
};

// Bad input or options (exit status 2).
[[noreturn]] inline void bad_input(std::string message) {
  throw CliError{exit_bad_input, std::move(message)};
}

// A failed read, write, rename or allocation (exit status 1).
[[noreturn]] inline void io_failure(std::string message) {
  throw CliError{exit_io, std::move(message)};
}

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_ERRORS_H
