// table_reader.h - reads the column to segment from a text table.
//
// Contents: ValueKind, Table, read_table, Table::at, Table::time.
//
// The input is read in large blocks and split into lines ('\n', with an
// optional '\r' before it); a UTF-8 byte-order mark at its start is dropped.
// Blank lines and lines whose first character other than spaces and tabs is
// '#' are skipped. The first remaining line decides the separator, from its
// characters outside double quotes: a tab if it has one, else ';', else
// ',', else runs of spaces and tabs. Fields are quoted as in RFC 4180 (a
// quoted field ends on its line); spaces around a field are dropped. That
// line is a header when a column is chosen by name, or when its selected
// field is not a number; the other lines are data, and each has as many
// fields as the first. Numbers are read with std::from_chars.
//
// A value field that is empty, or NA or nan in any case (after its spaces and
// quotes are dropped), is a missing value: NaN in `values`. A first line
// whose selected field is one is data, not a header. Every sequence, and so
// the whole column, must hold a value that is not missing. (In a file of one
// column a blank line is skipped, not a gap: a gap there is NA, nan or "".)
//
// A time column is text: each position's field as read (after its quotes),
// which may not be empty or hold a control character (a tab or a carriage
// return would break the tables written).
//
// With --columns, each position has a value from each of those columns (a
// row of `width` values), each of which may be missing; a position is
// missing when all are.
//
// With a sequence column, each distinct value of that column is a sequence,
// numbered in order of first appearance, and its values are gathered in the
// order of the file (rows of one sequence need not be adjacent).
//
// Every problem is thrown as a CliError: bad input (exit status 2) naming
// the input and the line, a failed read (exit status 1) naming the path.
#ifndef ORVANET_CLI_TABLE_READER_H
#define ORVANET_CLI_TABLE_READER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace orvanet_cli {

class Progress;

// What a value must be: any finite real (Gaussian), a count (a non-negative
// integer, Poisson and negative binomial), a symbol (an integer 0 ..
// kMaxSymbol, categorical), a positive real (gamma) or a mark (0 or 1,
// Bernoulli).
enum class ValueKind { real, count, symbol, positive, mark };

struct Table {
  std::string source;                  // the input's name in messages
  std::string column_name;             // the header's name, or "column N" (with
                                       // --columns, the names joined by commas)
  std::vector<std::string> column_names;  // each value column's
  int width = 1;                       // values per position (the --columns)
  std::string sequence_column_name;    // likewise; empty without a sequence column
  std::string time_column_name;        // likewise; empty without a time column
  std::vector<double> values;          // the sequences end to end, `width` a position
  std::vector<std::int32_t> lengths;   // the number of values of each sequence
  std::vector<std::string> sequences;  // each sequence's value of the sequence column
  std::vector<std::int64_t> lines;     // the line (from 1) each value was read from
  std::int64_t line_count = 0;         // lines in the input
  std::int64_t bytes = 0;              // bytes in the input
  std::int64_t missing = 0;            // values missing (NaN in values)

  std::int64_t positions() const { return (std::int64_t)lines.size(); }
  int n_symbols = 0;                   // for symbols: the largest one plus one
  // With a time column: each value's time is time_length[i] bytes of
  // time_text from time_offset[i].
  std::string time_text;
  std::vector<std::uint64_t> time_offset;
  std::vector<std::uint32_t> time_length;

  bool has_time() const { return !time_column_name.empty(); }
  // The time of value i (the sequences end to end), as read.
  std::string_view time(std::size_t i) const {
    return std::string_view(time_text).substr(time_offset[i], time_length[i]);
  }

  // "FILE, line N", the start of a message about that line.
  std::string at(std::int64_t line) const;
};

// Reads the input of `options` (its path, "-" for standard input), taking
// values of the given kind from the chosen column.
Table read_table(const SegmentOptions &options, ValueKind kind, Progress &progress);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_TABLE_READER_H
