// svg_plot.cpp - draws the segmented signal (see svg_plot.h).
//
// Contents: the palette, XML escaping, the width of a text, axis ticks,
// SvgPlot's gathering of positions into columns and the summary of each
// column's values (range, quantiles, mean), and the drawing: title and
// legend, the signal panel (points or bands), the decoded-state strip, the
// probability panels, the position axis and its labels.
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output_file.h"

namespace orvanet_cli {

namespace {

const char *const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

const char *colour(int j) { return kPalette[j % (int)(sizeof kPalette / sizeof kPalette[0])]; }

std::string xml_escaped(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if ((unsigned char)c < 0x20 && c != '\t') out += '?';
        else out += c;
    }
  }
  return out;
}

// printf into the sink; every element written here is short.
void say(TextSink &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(TextSink &out, const char *fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  out.put(std::string_view(line, n < 0 ? 0 : std::min((std::size_t)n, sizeof line - 1)));
}

// About how wide a text is drawn, in pixels at font size 12: 0.6 em a
// character (Helvetica's digits take 0.556 em), a character being a UTF-8
// sequence.
double text_width(const std::string &s) {
  std::size_t chars = 0;
  for (char c : s) chars += ((unsigned char)c & 0xC0) != 0x80;
  return 7.2 * (double)chars;
}

// The q quantile of the m values at v (reordered): linear interpolation
// between the order statistics at (m - 1) q (R's type 7).
double quantile(double *v, std::size_t m, double q) {
  const double h = (double)(m - 1) * q;
  const std::size_t j = (std::size_t)h;
  std::nth_element(v, v + j, v + m);
  const double below = v[j];
  if (j + 1 >= m) return below;
  const double above = *std::min_element(v + j + 1, v + m);
  return below + (h - (double)j) * (above - below);
}

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks.
double tick_step(double range, int count) {
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

}  // namespace

SvgPlot::SvgPlot(const double *values, std::int64_t n, int K)
    : values_(values),
      n_(n),
      K_(K),
      columns_(n < kColumns ? n : kColumns),
      votes_((std::size_t)(columns_ * K)),
      probability_((std::size_t)(columns_ * K)) {}

void SvgPlot::begin_sequence(const std::string &name) { starts_.emplace_back(next_, name); }

void SvgPlot::add(int state, const double *smoothed) {
  const std::int64_t c = next_ * columns_ / n_;
  ++next_;
  ++votes_[(std::size_t)(c * K_ + state)];
  double *p = &probability_[(std::size_t)(c * K_)];
  for (int j = 0; j < K_; ++j) p[j] += smoothed[j];
}

std::vector<SvgPlot::Column> SvgPlot::summarise() const {
  std::vector<Column> columns((std::size_t)columns_);
  std::vector<double> scratch;
  for (std::int64_t c = 0; c < columns_; ++c) {
    const std::int64_t b = begin(c), e = begin(c + 1);
    Column &col = columns[(std::size_t)c];
    col.positions = e - b;
    scratch.clear();
    for (const double *v = values_ + b; v < values_ + e; ++v)
      if (!std::isnan(*v)) scratch.push_back(*v);  // a missing value is not drawn
    col.count = (std::int64_t)scratch.size();
    if (col.count == 0) continue;
    const auto range = std::minmax_element(scratch.begin(), scratch.end());
    col.lo = *range.first;
    col.hi = *range.second;
    double sum = 0.0;
    for (double v : scratch) sum += v;
    col.mean = sum / (double)col.count;
    col.q10 = quantile(scratch.data(), scratch.size(), 0.1);
    col.q90 = quantile(scratch.data(), scratch.size(), 0.9);
  }
  return columns;
}

void SvgPlot::write(TextSink &out, const std::string &title, const std::string &value_label,
                    const std::vector<StateInfo> &states, const std::string &axis_label,
                    const std::function<std::string(std::int64_t)> &label) const {
  const int K = K_;
  const bool banded = columns_ < n_;
  const std::vector<Column> column = summarise();

  // The signal axis: round ticks over the values' range, their labels with
  // the decimals of the step; the left margin widens for long labels.
  double lo = INFINITY, hi = -INFINITY;
  for (const Column &col : column) {
    if (col.count == 0) continue;
    lo = std::min(lo, col.lo);
    hi = std::max(hi, col.hi);
  }
  if (lo > hi) lo = hi = 0.0;  // nothing observed (the command refuses such data)
  if (hi <= lo) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double step = tick_step(hi - lo, 5);
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  const int decimals = step >= 1 ? 0 : (int)std::ceil(-std::log10(step) - 1e-9);
  std::vector<std::pair<double, std::string>> y_ticks;
  double widest_y = 0;
  for (double v = lo; v <= hi + step * 1e-6; v += step) {
    const double shown = std::fabs(v) < step * 1e-6 ? 0.0 : v;
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", decimals, shown);
    if (std::strlen(text) > 16) {
      // Large or tiny values: in powers of ten, with the digits that tell
      // one tick from the next.
      const double size = std::max(std::fabs(lo), std::fabs(hi));
      const int digits = std::min(17, std::max(1, (int)std::ceil(std::log10(size / step)) + 1));
      std::snprintf(text, sizeof text, "%.*g", digits, shown);
    }
    y_ticks.emplace_back(v, text);
    widest_y = std::max(widest_y, text_width(text));
  }

  const double left = std::max(80.0, std::ceil(widest_y) + 30), right = 20, plot_w = 900;
  const double width = left + plot_w + right;
  const double sig_top = 76, sig_h = 260;
  const double strip_top = sig_top + sig_h + 14, strip_h = 12;
  const double prob_h = K <= 4 ? 70 : (K <= 16 ? 40 : 24), prob_gap = 8;
  const double prob_top = strip_top + strip_h + 22;
  const double axis_y = prob_top + K * (prob_h + prob_gap) - prob_gap;
  const double height = axis_y + 46;
  // Column c is centred at x(c); a position's x is that of its column.
  const double col_w = plot_w / (double)columns_;
  auto x_of = [&](double c) { return left + (c + 0.5) * col_w; };
  std::vector<int> major((std::size_t)columns_);
  for (std::int64_t c = 0; c < columns_; ++c) {
    int best = 0;
    for (int j = 1; j < K; ++j)
      if (votes_[(std::size_t)(c * K + j)] > votes_[(std::size_t)(c * K + best)]) best = j;
    major[(std::size_t)c] = best;
  }

  auto y_sig = [&](double v) { return sig_top + sig_h - (v - lo) / (hi - lo) * sig_h; };

  say(out,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"Helvetica, Arial, sans-serif\" "
      "font-size=\"12\">\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
      width, height, width, height);
  say(out, "<text x=\"%.0f\" y=\"22\" font-size=\"15\" font-weight=\"bold\">", left);
  out
      .put(xml_escaped(title))
      .put("</text>\n");
  if (banded)
    say(out,
        "<text x=\"%.0f\" y=\"40\" fill=\"#555\">each of %lld columns gathers about %lld "
        "positions: the range of their values (light), 10%% to 90%% of them (dark) and "
        "their mean (line)</text>\n",
        left, (long long)columns_, (long long)((n_ + columns_ - 1) / columns_));

  // Legend.
  double lx = left;
  for (int j = 0; j < K; ++j) {
    const std::string text = "state " + std::to_string(j) +
                             (states[(std::size_t)j].legend.empty()
                                  ? ""
                                  : " (" + states[(std::size_t)j].legend + ")");
    say(out, "<circle cx=\"%.1f\" cy=\"56\" r=\"4\" fill=\"%s\"/>", lx + 4, colour(j));
    say(out, "<text x=\"%.1f\" y=\"60\">", lx + 12);
    out.put(xml_escaped(text)).put("</text>\n");
    lx += 28 + 6.5 * (double)text.size();  // about the width of the text
    if (j + 1 < K && lx > left + plot_w - 200) {
      say(out, "<text x=\"%.1f\" y=\"60\">and %d more</text>\n", lx, K - j - 1);
      break;
    }
  }

  // Signal panel: grid and ticks, sequence starts, level lines, points or
  // bands, frame.
  out.put("<g stroke=\"#ddd\" stroke-width=\"1\">\n");
  for (const auto &t : y_ticks)
    say(out, "<line class=\"grid-y\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left,
        y_sig(t.first), left + plot_w, y_sig(t.first));
  out.put("</g>\n<g text-anchor=\"end\" fill=\"#333\">\n");
  for (const auto &t : y_ticks)
    say(out, "<text class=\"tick-y\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", left - 6,
        y_sig(t.first) + 4, t.second.c_str());
  out.put("</g>\n");
  say(out, "<text transform=\"translate(16 %.1f) rotate(-90)\" text-anchor=\"middle\">",
      sig_top + sig_h / 2);
  out.put(xml_escaped(value_label)).put("</text>\n");

  if (starts_.size() > 1) {
    const bool named = starts_.size() <= 20;
    for (const auto &start : starts_) {
      const double x = left + (double)(start.first * columns_ / n_) * col_w;
      say(out,
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n", x,
          sig_top, x, axis_y);
      if (named) {
        say(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\" font-size=\"10\">", x + 3,
            sig_top + 11);
        out.put(xml_escaped(start.second)).put("</text>\n");
      }
    }
  }
  for (int j = 0; j < K; ++j) {
    const double level = states[(std::size_t)j].level;
    if (std::isfinite(level) && level >= lo && level <= hi)
      say(out,
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
          "stroke-dasharray=\"6 4\" stroke-opacity=\"0.8\"/>\n",
          left, y_sig(level), left + plot_w, y_sig(level), colour(j));
  }
  if (!banded) {
    // A point per position, coloured by its state.
    const double r = columns_ > 500 ? 1.7 : 2.5;
    for (int j = 0; j < K; ++j) {
      say(out, "<g fill=\"%s\" fill-opacity=\"0.75\">\n", colour(j));
      for (std::int64_t c = 0; c < columns_; ++c)
        if (major[(std::size_t)c] == j && column[(std::size_t)c].count > 0)
          say(out, "<circle class=\"point\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n",
              x_of((double)c), y_sig(column[(std::size_t)c].lo), r);
      out.put("</g>\n");
    }
  } else {
    // One band per run of columns of one state, reaching the first column of
    // the next run so that the bands join. A column with no value (all
    // missing) is left blank: it ends a run and joins none.
    auto observed = [&](std::int64_t k) { return column[(std::size_t)k].count > 0; };
    for (std::int64_t c = 0; c < columns_;) {
      if (!observed(c)) {
        ++c;
        continue;
      }
      std::int64_t u = c;
      while (u < columns_ && observed(u) && major[(std::size_t)u] == major[(std::size_t)c]) ++u;
      const std::int64_t last = u < columns_ && observed(u) ? u : u - 1;
      const char *fill = colour(major[(std::size_t)c]);
      auto band = [&](const char *cls, double opacity, double Column::*top, double Column::*bottom) {
        say(out, "<path class=\"%s\" fill=\"%s\" fill-opacity=\"%.2f\" stroke=\"none\" d=\"", cls,
            fill, opacity);
        for (std::int64_t k = c; k <= last; ++k)
          say(out, "%c%.1f %.1f", k == c ? 'M' : 'L', x_of((double)k),
              y_sig(column[(std::size_t)k].*top));
        for (std::int64_t k = last; k >= c; --k)
          say(out, "L%.1f %.1f", x_of((double)k), y_sig(column[(std::size_t)k].*bottom));
        out.put("Z\"/>\n");
      };
      band("band-range", 0.2, &Column::hi, &Column::lo);
      band("band-quantiles", 0.5, &Column::q90, &Column::q10);
      say(out, "<polyline class=\"band-mean\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" points=\"",
          fill);
      for (std::int64_t k = c; k <= last; ++k)
        say(out, "%s%.1f,%.1f", k == c ? "" : " ", x_of((double)k), y_sig(column[(std::size_t)k].mean));
      out.put("\"/>\n");
      c = u;
    }
  }
  say(out,
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      left, sig_top, plot_w, sig_h);

  // Decoded-state strip: one rectangle per run of columns of one state.
  say(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#333\">state</text>\n",
      left - 6, strip_top + strip_h - 2);
  for (std::int64_t c = 0; c < columns_;) {
    std::int64_t u = c;
    while (u < columns_ && major[(std::size_t)u] == major[(std::size_t)c]) ++u;
    say(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n",
        left + (double)c * col_w, strip_top, (double)(u - c) * col_w, strip_h,
        colour(major[(std::size_t)c]));
    c = u;
  }

  // One panel per state: the mean smoothed probability of each column.
  say(out,
      "<text x=\"%.0f\" y=\"%.1f\" font-weight=\"bold\">Smoothed probability of each "
      "state</text>\n",
      left, prob_top - 6);
  for (int j = 0; j < K; ++j) {
    const double top = prob_top + j * (prob_h + prob_gap);
    say(out,
        "<path fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"1\" "
        "d=\"M%.1f %.1f",
        colour(j), colour(j), x_of(0), top + prob_h);
    for (std::int64_t c = 0; c < columns_; ++c) {
      const Column &col = column[(std::size_t)c];
      const double p =
          col.positions ? probability_[(std::size_t)(c * K + j)] / (double)col.positions : 0.0;
      say(out, " L%.1f %.1f", x_of((double)c), top + prob_h - p * prob_h);
    }
    say(out, " L%.1f %.1f Z\"/>\n", x_of((double)(columns_ - 1)), top + prob_h);
    say(out,
        "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
        "stroke=\"#333\"/>\n",
        left, top, plot_w, prob_h);
    say(out,
        "<g text-anchor=\"end\" fill=\"#333\" font-size=\"10\"><text x=\"%.1f\" y=\"%.1f\">1"
        "</text><text x=\"%.1f\" y=\"%.1f\">0</text></g>\n",
        left - 6, top + 9, left - 6, top + prob_h);
    say(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\">state %d</text>\n",
        left - 20, top + prob_h / 2 + 4, colour(j), j);
  }

  // Position axis (the sequences end to end) under the last panel: a tick
  // at each multiple of a round step of positions, labelled by its 1-based
  // position or its own label. The step grows until the widest label fits
  // between two ticks; a label is moved inward to stay inside the picture,
  // and one that would then touch the label after it is left out.
  struct Tick {
    double x;
    std::string text;
  };
  std::vector<Tick> ticks;
  for (int count = 8;; --count) {
    const double tick = n_ > 1 ? std::max(1.0, std::round(tick_step((double)n_, count))) : 1.0;
    ticks.clear();
    double widest = 0;
    for (double p = tick; p <= (double)n_; p += tick) {
      const std::int64_t i = (std::int64_t)p - 1;
      char number[32];
      std::snprintf(number, sizeof number, "%lld", (long long)(i + 1));
      ticks.push_back({x_of((double)(i * columns_ / n_)), label ? label(i) : std::string(number)});
      widest = std::max(widest, text_width(ticks.back().text));
    }
    if (count <= 1 || ticks.size() <= 1 || widest + 8 <= tick / (double)n_ * plot_w) break;
  }
  std::vector<double> centre(ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const double half = text_width(ticks[i].text) / 2;
    centre[i] = std::min(std::max(ticks[i].x, half + 2), width - half - 2);
  }
  std::vector<bool> shown(ticks.size(), true);
  double next_left = INFINITY;  // the left end of the next label kept
  for (std::size_t i = ticks.size(); i-- > 0;) {
    const double half = text_width(ticks[i].text) / 2;
    if (centre[i] + half + 4 > next_left) {
      shown[i] = false;
      continue;
    }
    next_left = centre[i] - half;
  }
  out.put("<g stroke=\"#333\">\n");
  for (const Tick &t : ticks)
    say(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", t.x, axis_y, t.x,
        axis_y + 5);
  out.put("</g>\n<g text-anchor=\"middle\" fill=\"#333\">\n");
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    if (!shown[i]) continue;
    say(out, "<text class=\"tick-x\" x=\"%.1f\" y=\"%.1f\">", centre[i], axis_y + 18);
    out.put(xml_escaped(ticks[i].text)).put("</text>\n");
  }
  std::string title_x = axis_label.empty() ? "position" : axis_label;
  if (starts_.size() > 1) title_x += " (the sequences end to end)";
  say(out, "</g>\n<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", left + plot_w / 2,
      axis_y + 38);
  out.put(xml_escaped(title_x)).put("</text>\n");
  out.put("</svg>\n");
}

}  // namespace orvanet_cli
