// table_reader.cpp - reads the column to segment (see table_reader.h).
//
// Contents: the separator (detect_separator), field splitting with quotes
// (FieldSplitter), the marks of a missing value (is_missing), number checks,
// LineParser (the first line, header and columns; then each data line and
// its time), the
// block reader read_table, and the gathering of sequences.
#include "table_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "errors.h"
#include "orvanet_models.h"
#include "progress.h"

namespace orvanet_cli {

std::string Table::at(std::int64_t line) const {
  return source + ", line " + std::to_string(line);
}

namespace {

constexpr std::size_t kBlock = 1 << 22;  // bytes read at a time

enum class Separator { tab, semicolon, comma, whitespace };

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// The separator of a table whose first line is [b, e): a tab if the line has
// one outside double quotes, else a semicolon (a line with both ';' and ','
// is taken for ';'-separated fields with decimal commas), else a comma, else
// runs of spaces and tabs.
Separator detect_separator(const char *b, const char *e) {
  bool quoted = false, tab = false, semicolon = false, comma = false;
  for (const char *p = b; p < e; ++p) {
    if (*p == '"') quoted = !quoted;
    else if (quoted) continue;
    else if (*p == '\t') tab = true;
    else if (*p == ';') semicolon = true;
    else if (*p == ',') comma = true;
  }
  return tab ? Separator::tab
         : semicolon ? Separator::semicolon
         : comma ? Separator::comma
                 : Separator::whitespace;
}

const char *separator_name(Separator sep) {
  switch (sep) {
    case Separator::tab: return "a tab";
    case Separator::semicolon: return "';'";
    case Separator::comma: return "','";
    default: return "a space";
  }
}

// Splits the line [b, e) into its fields, left to right. Spaces (and tabs,
// unless tabs separate) around a field are dropped. A field that starts
// with '"' is quoted as in RFC 4180: it runs to the next '"' that is not
// doubled, may hold separators, and "" in it is one '"'; only spaces may
// follow it before the next separator. An unquoted field is taken as it is
// (a '"' inside it is an ordinary character). Fields of one line do not
// continue on the next. Returns an empty string, or what is wrong.
class FieldSplitter {
 public:
  std::vector<std::string_view> fields;

  std::string split(const char *b, const char *e, Separator sep) {
    fields.clear();
    unquoted_.clear();
    if (sep == Separator::whitespace) {
      for (const char *p = b;;) {
        while (p < e && blank(*p)) ++p;
        if (p == e) return "";
        if (*p == '"') {
          std::string_view f;
          const char *after = quoted(p, e, b, f);
          if (!after) return unclosed(p, b);
          if (after < e && !blank(*after)) return text_after(after, b);
          fields.push_back(f);
          p = after;
        } else {
          const char *fb = p;
          while (p < e && !blank(*p)) ++p;
          fields.emplace_back(fb, (std::size_t)(p - fb));
        }
      }
    }
    const char c = sep == Separator::tab ? '\t' : sep == Separator::semicolon ? ';' : ',';
    for (const char *p = b;;) {
      const char *q = p;
      while (q < e && *q != c && blank(*q)) ++q;
      if (q < e && *q == '"') {
        std::string_view f;
        const char *after = quoted(q, e, b, f);
        if (!after) return unclosed(q, b);
        while (after < e && *after != c && blank(*after)) ++after;
        if (after < e && *after != c) return text_after(after, b);
        fields.push_back(f);
        if (after == e) return "";
        p = after + 1;
        continue;
      }
      const char *hit = static_cast<const char *>(std::memchr(q, c, (std::size_t)(e - q)));
      const char *fe = hit ? hit : e;
      while (fe > q && blank(fe[-1])) --fe;
      fields.emplace_back(q, (std::size_t)(fe - q));
      if (!hit) return "";
      p = hit + 1;
    }
  }

 private:
  // The quoted field opening at q (on '"'): its content in f, and the end of
  // the field just after its closing quote; nullptr when it is not closed.
  const char *quoted(const char *q, const char *e, const char *b, std::string_view &f) {
    const char *start = q + 1;
    const char *close =
        static_cast<const char *>(std::memchr(start, '"', (std::size_t)(e - start)));
    if (!close) return nullptr;
    if (close + 1 == e || close[1] != '"') {
      f = std::string_view(start, (std::size_t)(close - start));
      return close + 1;
    }
    // Doubled quotes: the content is copied without them. The copies of one
    // line never outgrow the line, so the buffer is not moved while the
    // line's fields point into it.
    if (unquoted_.capacity() < (std::size_t)(e - b)) unquoted_.reserve((std::size_t)(e - b));
    const std::size_t from = unquoted_.size();
    const char *p = start;
    for (;;) {
      close = static_cast<const char *>(std::memchr(p, '"', (std::size_t)(e - p)));
      if (!close) return nullptr;
      unquoted_.append(p, (std::size_t)(close - p));
      if (close + 1 < e && close[1] == '"') {
        unquoted_ += '"';
        p = close + 2;
        continue;
      }
      f = std::string_view(unquoted_.data() + from, unquoted_.size() - from);
      return close + 1;
    }
  }

  static std::string column_at(const char *p, const char *b) {
    return "column " + std::to_string(p - b + 1) + " of the line";
  }
  static std::string unclosed(const char *q, const char *b) {
    return "the quoted field opened at " + column_at(q, b) +
           " is not closed on this line (a field cannot continue on the next)";
  }
  static std::string text_after(const char *p, const char *b) {
    return "text after the closing quote of a field, at " + column_at(p, b);
  }

  std::string unquoted_;  // the contents of the line's fields with doubled quotes
};

enum class NumberCheck { ok, not_number, not_finite, out_of_range };

// Whether a value field (trimmed and unquoted) marks a missing value: empty,
// or NA or nan in any case.
inline bool is_missing(std::string_view s) {
  auto lower = [](char c) { return (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  if (s.size() == 2) return lower(s[0]) == 'n' && lower(s[1]) == 'a';
  if (s.size() == 3) return lower(s[0]) == 'n' && lower(s[1]) == 'a' && lower(s[2]) == 'n';
  return s.empty();
}

// Reads a whole field as a double: an optional '+' or '-', then decimal (or
// "inf", "nan", which are numbers but not finite).
inline NumberCheck read_number(std::string_view s, double &v) {
  const char *b = s.data(), *e = s.data() + s.size();
  if (b < e && *b == '+') {
    ++b;
    if (b < e && *b == '-') return NumberCheck::not_number;
  }
  if (b == e) return NumberCheck::not_number;
  auto r = std::from_chars(b, e, v);
  if (r.ptr != e) return NumberCheck::not_number;
  if (r.ec == std::errc::result_out_of_range) return NumberCheck::out_of_range;
  if (r.ec != std::errc()) return NumberCheck::not_number;
  if (!std::isfinite(v)) return NumberCheck::not_finite;
  return NumberCheck::ok;
}

// A field quoted for a message: at most 40 bytes, control bytes as \xNN so
// that the message stays on one line.
std::string shown(std::string_view s) {
  constexpr std::size_t kLongest = 40;
  std::string out = "'";
  for (std::size_t i = 0; i < s.size() && i < kLongest; ++i) {
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += (char)c;
    }
  }
  return out + (s.size() > kLongest ? "...'" : "'");
}

std::string plural(std::int64_t n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

class LineParser {
 public:
  LineParser(const SegmentOptions &options, ValueKind kind, Table &table)
      : options_(options), kind_(kind), table_(table) {}

  void line(const char *b, const char *e) {
    ++line_;
    // A UTF-8 byte-order mark (written by spreadsheets) is not part of the text.
    if (line_ == 1 && e - b >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0) b += 3;
    if (e > b && e[-1] == '\r') --e;
    const char *p = b;
    while (p < e && blank(*p)) ++p;
    if (p == e || *p == '#') return;
    if (!started_) {
      started_ = true;
      if (first_line(b, e)) return;
    }
    data_line(b, e);
  }

  // After the last line: the sequences gathered and the input checked.
  void finish();

  std::int64_t line_number() const { return line_; }

 private:
  bool first_line(const char *b, const char *e);
  void data_line(const char *b, const char *e);
  [[noreturn]] void bad_value(std::string_view field, NumberCheck check, double v, const std::string &desc);
  // Reads one value field: NaN for a missing one, else a number of the
  // reader's kind (or throws naming the line and the column `desc`).
  double value_of(std::string_view field, const std::string &desc, bool &missing);
  // Splits the line into splitter_.fields, or throws what is wrong with it.
  void split(const char *b, const char *e);
  std::int32_t sequence_id(std::string_view name);
  // Checks and keeps a position's time.
  void add_time(std::string_view time);

  const SegmentOptions &options_;
  const ValueKind kind_;
  Table &table_;
  std::int64_t line_ = 0;
  bool started_ = false;
  bool header_ = false;
  std::int64_t header_line_ = 0;
  Separator sep_ = Separator::whitespace;
  FieldSplitter splitter_;
  std::size_t field_count_ = 0;  // of the first line: every line has as many
  std::int64_t first_line_ = 0;  // the first line's number
  int value_index_ = 0;     // 0-based field index (the first of value_indices_)
  std::vector<int> value_indices_;       // with --columns: each column's field index
  std::vector<std::string> value_descs_; // and its description
  int sequence_index_ = -1; // -1: no sequence column
  int time_index_ = -1;     // -1: no time column
  std::string value_desc_;  // "column 'flow'" or "column 2", for messages
  std::string sequence_desc_;
  std::string time_desc_;
  double largest_ = 0.0;

  // Sequences: the id of each value, and the ids by name.
  std::vector<std::int32_t> ids_;
  std::unordered_map<std::string, std::int32_t> by_name_;
  std::string last_name_;
  std::int32_t last_id_ = -1;
  std::vector<std::int64_t> counts_;
  std::vector<std::int64_t> observed_;  // per sequence: the values not missing
  // Per sequence: the lines of its first and last values.
  std::vector<std::int64_t> first_lines_, last_lines_;
};

// Decides the separator, whether this line is a header, and the fields the
// columns are in. Returns true when the line is a header (no data in it).
void LineParser::split(const char *b, const char *e) {
  const std::string wrong = splitter_.split(b, e, sep_);
  if (!wrong.empty()) bad_input(table_.at(line_) + ": " + wrong);
}

bool LineParser::first_line(const char *b, const char *e) {
  sep_ = detect_separator(b, e);
  split(b, e);
  const std::vector<std::string_view> &fields = splitter_.fields;
  field_count_ = fields.size();
  first_line_ = line_;

  const ColumnRef &vc = options_.column, &sc = options_.sequence_column,
                  &tc = options_.time_column;
  const std::string here = table_.at(line_) + ": ";
  auto field_count = [&] { return plural((std::int64_t)fields.size(), "field"); };
  if (!vc.by_name) {
    value_index_ = vc.given ? (int)(vc.number - 1) : 0;
    if ((std::size_t)value_index_ >= fields.size())
      bad_input(here + "no column " + std::to_string(value_index_ + 1) + ": the line has " +
                field_count());
  }
  if (sc.given && !sc.by_name) {
    sequence_index_ = (int)(sc.number - 1);
    if ((std::size_t)sequence_index_ >= fields.size())
      bad_input(here + "no sequence column " + std::to_string(sequence_index_ + 1) +
                ": the line has " + field_count());
  }
  if (tc.given && !tc.by_name) {
    time_index_ = (int)(tc.number - 1);
    if ((std::size_t)time_index_ >= fields.size())
      bad_input(here + "no time column " + std::to_string(time_index_ + 1) + ": the line has " +
                field_count());
  }
  // A missing value (empty, NA, nan) is data, not a header's name.
  double v;
  const std::string_view selected =
      options_.columns.empty() || options_.columns[0].by_name ||
              (std::size_t)(options_.columns[0].number - 1) >= fields.size()
          ? fields[(std::size_t)value_index_]
          : fields[(std::size_t)(options_.columns[0].number - 1)];
  header_ = vc.by_name || sc.by_name || tc.by_name ||
            (read_number(selected, v) == NumberCheck::not_number && !is_missing(selected));
  for (const ColumnRef &ref : options_.columns) {
    if (ref.by_name) header_ = true;
    if (!ref.by_name && (std::size_t)(ref.number - 1) < fields.size()) {
      const std::string_view f = fields[(std::size_t)(ref.number - 1)];
      if (read_number(f, v) == NumberCheck::not_number && !is_missing(f)) header_ = true;
    }
  }
  auto find = [&](const ColumnRef &ref, const char *what) {
    int found = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != ref.name) continue;
      if (found >= 0)
        bad_input(here + "the header names two columns " + shown(ref.name) + " (columns " +
                  std::to_string(found + 1) + " and " + std::to_string(i + 1) + "), so " +
                  what + " " + shown(ref.name) + " is ambiguous: choose it by number");
      found = (int)i;
    }
    if (found >= 0) return found;
    std::string names;
    for (std::size_t i = 0; i < fields.size() && i < 12; ++i)
      names += (i ? ", " : "") + shown(fields[i]);
    if (fields.size() > 12) names += ", ...";
    bad_input(here + "no " + what + " named " + shown(ref.name) + " in the header (" + names +
              ")");
  };
  if (vc.by_name) value_index_ = find(vc, "column");
  // --columns: each column by number or by name, all distinct.
  const std::vector<ColumnRef> &many = options_.columns;
  value_indices_.clear();
  for (std::size_t c = 0; c < many.size(); ++c) {
    const ColumnRef &ref = many[c];
    int index = ref.by_name ? find(ref, "column") : (int)(ref.number - 1);
    if (!ref.by_name && (std::size_t)index >= fields.size())
      bad_input(here + "no column " + std::to_string(index + 1) + ": the line has " + field_count());
    for (std::size_t d = 0; d < c; ++d)
      if (value_indices_[d] == index)
        bad_input(here + "--columns names column " + std::to_string(index + 1) + " twice");
    value_indices_.push_back(index);
  }
  if (value_indices_.empty()) value_indices_.push_back(value_index_);
  value_index_ = value_indices_[0];
  if (sc.by_name) sequence_index_ = find(sc, "sequence column");
  if (tc.by_name) time_index_ = find(tc, "time column");

  auto describe = [&](int index, std::string &desc, std::string &name) {
    if (header_) {
      name = std::string(fields[(std::size_t)index]);
      desc = "column " + shown(name);
    } else {
      name = "column " + std::to_string(index + 1);
      desc = name;
    }
  };
  value_descs_.assign(value_indices_.size(), std::string());
  table_.column_names.assign(value_indices_.size(), std::string());
  for (std::size_t c = 0; c < value_indices_.size(); ++c)
    describe(value_indices_[c], value_descs_[c], table_.column_names[c]);
  value_desc_ = value_descs_[0];
  table_.column_name = table_.column_names[0];
  for (std::size_t c = 1; c < value_indices_.size(); ++c) table_.column_name += "," + table_.column_names[c];
  if (value_indices_.size() > 1) value_desc_ = "columns " + table_.column_name;
  table_.width = (int)value_indices_.size();
  if (sequence_index_ >= 0) describe(sequence_index_, sequence_desc_, table_.sequence_column_name);
  if (time_index_ >= 0) describe(time_index_, time_desc_, table_.time_column_name);
  if (header_) header_line_ = line_;
  return header_;
}

void LineParser::bad_value(std::string_view field, NumberCheck check, double v, const std::string &desc) {
  std::string what = table_.at(line_) + ": " + shown(field) + " in " + desc;
  switch (check) {
    case NumberCheck::not_finite:
      what += " is not a finite number";
      // "-nan", "nan(1)" and the like: say how a gap is written.
      if (std::isnan(v)) what += " (a missing value is written as an empty field, NA or nan)";
      break;
    case NumberCheck::out_of_range: what += " is out of the range of a double"; break;
    default: {
      what += " is not a number";
      // A decimal comma: say how decimals are written.
      std::string pointed(field);
      std::replace(pointed.begin(), pointed.end(), ',', '.');
      double d;
      if (pointed != field && read_number(pointed, d) == NumberCheck::ok)
        what += " (decimals are written with a point)";
      break;
    }
  }
  bad_input(what);
}

std::int32_t LineParser::sequence_id(std::string_view name) {
  if (last_id_ >= 0 && name == last_name_) return last_id_;
  if (name.empty()) bad_input(table_.at(line_) + ": " + sequence_desc_ + " is empty");
  last_name_.assign(name.data(), name.size());
  auto found = by_name_.find(last_name_);
  if (found != by_name_.end()) {
    last_id_ = found->second;
  } else {
    // A quoted name may hold a tab, which would split the name's field in
    // the tables written.
    if (name.find('\t') != std::string_view::npos)
      bad_input(table_.at(line_) + ": " + shown(name) + " in " + sequence_desc_ +
                " holds a tab, which the tables written cannot hold in a field");
    last_id_ = (std::int32_t)table_.sequences.size();
    by_name_.emplace(last_name_, last_id_);
    table_.sequences.push_back(last_name_);
    counts_.push_back(0);
    observed_.push_back(0);
    first_lines_.push_back(0);
    last_lines_.push_back(0);
  }
  return last_id_;
}

void LineParser::data_line(const char *b, const char *e) {
  split(b, e);
  const std::vector<std::string_view> &fields = splitter_.fields;
  if (fields.size() != field_count_)
    bad_input(table_.at(line_) + ": the line has " + plural((std::int64_t)fields.size(), "field") +
              " (separated by " + separator_name(sep_) + "), but " +
              (header_ ? "the header" : "the first line") + " (line " +
              std::to_string(first_line_) + ") has " + std::to_string(field_count_));
  const std::string_view sequence =
      sequence_index_ >= 0 ? fields[(std::size_t)sequence_index_] : std::string_view();
  bool missing = true;  // every value of the position
  for (std::size_t c = 0; c < value_indices_.size(); ++c) {
    bool gap = false;
    table_.values.push_back(value_of(fields[(std::size_t)value_indices_[c]], value_descs_[c], gap));
    missing = missing && gap;
  }
  if (sequence_index_ >= 0) {
    const std::int32_t id = sequence_id(sequence);
    if (!missing) ++observed_[(std::size_t)id];
    if (first_lines_[(std::size_t)id] == 0) first_lines_[(std::size_t)id] = line_;
    last_lines_[(std::size_t)id] = line_;
    if (++counts_[(std::size_t)id] > INT32_MAX)
      bad_input(table_.at(line_) + ": sequence " + shown(table_.sequences[(std::size_t)id]) +
                " has more than 2147483647 positions");
    ids_.push_back(id);
  } else if (table_.lines.size() >= (std::size_t)INT32_MAX) {
    bad_input(table_.at(line_) + ": more than 2147483647 positions in one sequence (give a "
              "--sequence-column to split them)");
  }
  if (time_index_ >= 0) add_time(fields[(std::size_t)time_index_]);
  table_.lines.push_back(line_);
}

double LineParser::value_of(std::string_view value, const std::string &desc, bool &missing) {
  double v = NAN;
  missing = is_missing(value);
  const NumberCheck check = missing ? NumberCheck::ok : read_number(value, v);
  if (check != NumberCheck::ok) bad_value(value, check, v, desc);
  if (missing) {
    ++table_.missing;
    return v;
  }
  if (kind_ == ValueKind::positive && !(v > 0.0))
    bad_input(table_.at(line_) + ": " + shown(value) + " in " + desc + " is not a positive value");
  if (kind_ == ValueKind::mark && v != 0.0 && v != 1.0)
    bad_input(table_.at(line_) + ": " + shown(value) + " in " + desc + " is not a mark (0 or 1)");
  if (kind_ == ValueKind::count || kind_ == ValueKind::symbol) {
    const bool whole = v >= 0.0 && std::floor(v) == v;
    if (kind_ == ValueKind::count && !whole)
      bad_input(table_.at(line_) + ": " + shown(value) + " in " + desc +
                " is not a count (a non-negative integer)");
    if (kind_ == ValueKind::symbol && !whole)
      bad_input(table_.at(line_) + ": " + shown(value) + " in " + desc +
                " is not a symbol (an integer from 0 to " + std::to_string(kMaxSymbol) + ")");
    if (kind_ == ValueKind::symbol && v > kMaxSymbol)
      bad_input(table_.at(line_) + ": " + shown(value) + " in " + desc +
                " is beyond the largest symbol, " + std::to_string(kMaxSymbol) + " (at most " +
                std::to_string(ORVANET_MAX_SYMBOLS) + " symbols)");
    v += 0.0;  // -0 becomes +0
    if (v > largest_) largest_ = v;
  }
  return v;
}

void LineParser::add_time(std::string_view time) {
  if (time.empty()) bad_input(table_.at(line_) + ": " + time_desc_ + " is empty");
  for (char c : time) {
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u != 0x7f) continue;
    bad_input(table_.at(line_) + ": " + shown(time) + " in " + time_desc_ + " holds " +
              (c == '\t' ? std::string("a tab") : "a control character (" + shown(std::string_view(&c, 1)) + ")") +
              ", which the tables written cannot hold in a field");
  }
  if (time.size() > UINT32_MAX) bad_input(table_.at(line_) + ": " + time_desc_ + " is too long");
  table_.time_offset.push_back((std::uint64_t)table_.time_text.size());
  table_.time_length.push_back((std::uint32_t)time.size());
  table_.time_text.append(time.data(), time.size());
}

void LineParser::finish() {
  table_.line_count = line_;
  if (table_.values.empty()) {
    const std::int64_t at = line_ > 0 ? line_ : 1;
    if (line_ == 0) bad_input(table_.at(at) + ": no data: the input is empty");
    if (header_)
      bad_input(table_.at(at) + ": no data after the header on line " +
                std::to_string(header_line_));
    bad_input(table_.at(at) + ": no data: only comments and blank lines");
  }
  // Something must be observed: in the whole column, and in each sequence.
  const std::int64_t n = (std::int64_t)table_.lines.size();
  if (table_.missing == (std::int64_t)table_.values.size())
    bad_input(table_.source + ": every value of " + value_desc_ + " is missing (" +
              (n == 1 ? std::string("1 position, on line ") : plural(n, "position") + ", lines ") +
              std::to_string(table_.lines.front()) +
              (n == 1 ? "" : " to " + std::to_string(table_.lines.back())) +
              "): there is nothing to fit");
  for (std::size_t s = 0; s < observed_.size(); ++s) {
    if (observed_[s] > 0) continue;
    const std::int64_t c = counts_[s];
    bad_input(table_.source + ": sequence " + shown(table_.sequences[s]) + " has no value: " +
              (c == 1 ? "its 1 position in " + value_desc_ + " is missing (line " +
                            std::to_string(first_lines_[s]) + ")"
                      : "its " + plural(c, "position") + " in " + value_desc_ +
                            " are all missing (lines " + std::to_string(first_lines_[s]) + " to " +
                            std::to_string(last_lines_[s]) + ")"));
  }
  if (kind_ == ValueKind::symbol) table_.n_symbols = (int)largest_ + 1;
  if (sequence_index_ < 0) {
    table_.lengths.assign(1, (std::int32_t)table_.lines.size());
    return;
  }
  for (std::int64_t c : counts_) table_.lengths.push_back((std::int32_t)c);
  // Gather each sequence's values, in file order, unless they already are.
  bool grouped = true;
  for (std::size_t i = 1; i < ids_.size() && grouped; ++i) grouped = ids_[i - 1] <= ids_[i];
  if (grouped) return;
  std::vector<std::int64_t> next(counts_.size());
  std::int64_t start = 0;
  for (std::size_t s = 0; s < counts_.size(); ++s) {
    next[s] = start;
    start += counts_[s];
  }
  const std::size_t w = (std::size_t)table_.width;
  std::vector<double> values(table_.values.size());
  std::vector<std::int64_t> lines(table_.lines.size());
  const bool timed = time_index_ >= 0;
  std::vector<std::uint64_t> time_offset(timed ? ids_.size() : 0);
  std::vector<std::uint32_t> time_length(timed ? ids_.size() : 0);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const std::size_t to = (std::size_t)next[(std::size_t)ids_[i]]++;
    for (std::size_t q = 0; q < w; ++q) values[to * w + q] = table_.values[i * w + q];
    lines[to] = table_.lines[i];
    if (timed) {
      time_offset[to] = table_.time_offset[i];
      time_length[to] = table_.time_length[i];
    }
  }
  table_.values.swap(values);
  table_.lines.swap(lines);
  table_.time_offset.swap(time_offset);
  table_.time_length.swap(time_length);
}

}  // namespace

Table read_table(const SegmentOptions &options, ValueKind kind, Progress &progress) {
  Table table;
  const bool from_stdin = options.input == "-";
  table.source = from_stdin ? "standard input" : options.input;
  const std::string path_desc = from_stdin ? "standard input" : "'" + options.input + "'";

  const int fd = from_stdin ? 0 : ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) io_failure("cannot open " + path_desc + ": " + std::strerror(errno));
  struct FdCloser {
    int fd;
    bool owned;
    ~FdCloser() {
      if (owned) ::close(fd);
    }
  } closer{fd, !from_stdin};

  std::int64_t total = -1;  // the size, for regular files
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) total = (std::int64_t)st.st_size;
  progress.step("reading " + table.source, "lines");

  LineParser parser(options, kind, table);
  std::vector<char> buffer(kBlock);
  std::size_t have = 0;  // bytes in the buffer, an unfinished line first
  std::int64_t bytes = 0;
  for (;;) {
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);  // a very long line
    const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      io_failure("cannot read " + path_desc + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    bytes += got;
    const char *begin = buffer.data();
    const char *end = begin + have + (std::size_t)got;
    const char *line = begin;
    for (;;) {
      const char *nl = static_cast<const char *>(std::memchr(line, '\n', (std::size_t)(end - line)));
      if (!nl) break;
      parser.line(line, nl);
      line = nl + 1;
    }
    have = (std::size_t)(end - line);
    std::memmove(buffer.data(), line, have);
    if (bytes == got && total > bytes && !table.values.empty()) {
      // The first block tells how long a line is: room for the whole file's
      // values saves regrowing the arrays.
      const double per_byte = (double)table.values.size() / (double)(bytes - (std::int64_t)have);
      const std::size_t guess = (std::size_t)(per_byte * 1.05 * (double)total) + 16;
      table.values.reserve(guess);
      table.lines.reserve(guess);
      if (options.time_column.given) {
        table.time_offset.reserve(guess);
        table.time_length.reserve(guess);
      }
    }
    progress.count(parser.line_number());
    if (total > 0) progress.fraction((double)bytes / (double)total);
  }
  if (have > 0) parser.line(buffer.data(), buffer.data() + have);
  table.bytes = bytes;
  parser.finish();
  return table;
}

}  // namespace orvanet_cli
