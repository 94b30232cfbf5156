// svg_plot.cpp - draws the segmented signal (see svg_plot.h).
//
// Contents: the palette, XML escaping, axis ticks, SvgPlot's gathering of
// positions into columns, and the drawing: title and legend, the signal
// panel, the decoded-state strip, the probability panels, the position axis.
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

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

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks.
double tick_step(double range, int count) {
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

}  // namespace

SvgPlot::SvgPlot(std::int64_t n, int K)
    : n_(n),
      K_(K),
      columns_(n < kColumns ? n : kColumns),
      column_((std::size_t)columns_),
      votes_((std::size_t)(columns_ * K)),
      probability_((std::size_t)(columns_ * K)) {}

void SvgPlot::begin_sequence(const std::string &name) { starts_.emplace_back(next_, name); }

void SvgPlot::add(double value, int state, const double *smoothed) {
  const std::int64_t c = next_ * columns_ / n_;
  ++next_;
  Column &col = column_[(std::size_t)c];
  if (col.count == 0 || value < col.lo) {
    col.lo = value;
    col.lo_state = state;
  }
  if (col.count == 0 || value > col.hi) {
    col.hi = value;
    col.hi_state = state;
  }
  ++col.count;
  ++votes_[(std::size_t)(c * K_ + state)];
  double *p = &probability_[(std::size_t)(c * K_)];
  for (int j = 0; j < K_; ++j) p[j] += smoothed[j];
}

void SvgPlot::write(TextSink &out, const std::string &title, const std::string &value_label,
                    const std::vector<StateInfo> &states) const {
  const int K = K_;
  const double left = 80, right = 20, plot_w = 900;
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

  double lo = column_[0].lo, hi = column_[0].hi;
  for (const Column &col : column_) {
    lo = std::min(lo, col.lo);
    hi = std::max(hi, col.hi);
  }
  if (hi <= lo) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double step = tick_step(hi - lo, 5);
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  auto y_sig = [&](double v) { return sig_top + sig_h - (v - lo) / (hi - lo) * sig_h; };

  say(out,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"Helvetica, Arial, sans-serif\" "
      "font-size=\"12\">\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
      width, height, width, height);
  out.put("<text x=\"80\" y=\"22\" font-size=\"15\" font-weight=\"bold\">")
      .put(xml_escaped(title))
      .put("</text>\n");
  if (columns_ < n_)
    say(out,
        "<text x=\"80\" y=\"40\" fill=\"#555\">each of %lld columns shows the lowest and "
        "highest value of about %lld positions</text>\n",
        (long long)columns_, (long long)((n_ + columns_ - 1) / columns_));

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

  // Signal panel: grid and ticks, sequence starts, level lines, points, frame.
  const int decimals = step >= 1 ? 0 : (int)std::ceil(-std::log10(step) - 1e-9);
  out.put("<g stroke=\"#ddd\" stroke-width=\"1\">\n");
  for (double v = lo; v <= hi + step * 1e-6; v += step)
    say(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left, y_sig(v),
        left + plot_w, y_sig(v));
  out.put("</g>\n<g text-anchor=\"end\" fill=\"#333\">\n");
  for (double v = lo; v <= hi + step * 1e-6; v += step)
    say(out, "<text x=\"%.1f\" y=\"%.1f\">%.*f</text>\n", left - 6, y_sig(v) + 4, decimals,
        std::fabs(v) < step * 1e-6 ? 0.0 : v);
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
  const double r = columns_ > 500 ? 1.7 : 2.5;
  for (int j = 0; j < K; ++j) {
    say(out, "<g fill=\"%s\" fill-opacity=\"0.75\">\n", colour(j));
    for (std::int64_t c = 0; c < columns_; ++c) {
      const Column &col = column_[(std::size_t)c];
      if (col.count == 0) continue;
      if (col.lo_state == j)
        say(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n", x_of((double)c),
            y_sig(col.lo), r);
      if (col.hi_state == j && col.hi != col.lo)
        say(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n", x_of((double)c),
            y_sig(col.hi), r);
    }
    out.put("</g>\n");
  }
  say(out,
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      left, sig_top, plot_w, sig_h);

  // Decoded-state strip: one rectangle per run of columns of one state.
  say(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#333\">state</text>\n",
      left - 6, strip_top + strip_h - 2);
  std::vector<int> major((std::size_t)columns_);
  for (std::int64_t c = 0; c < columns_; ++c) {
    int best = 0;
    for (int j = 1; j < K; ++j)
      if (votes_[(std::size_t)(c * K + j)] > votes_[(std::size_t)(c * K + best)]) best = j;
    major[(std::size_t)c] = best;
  }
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
      const Column &col = column_[(std::size_t)c];
      const double p =
          col.count ? probability_[(std::size_t)(c * K + j)] / (double)col.count : 0.0;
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

  // Position axis (1-based, the sequences end to end) under the last panel.
  const double tick = n_ > 1 ? std::max(1.0, tick_step((double)n_, 8)) : 1.0;
  out.put("<g stroke=\"#333\">\n");
  for (double p = tick; p <= (double)n_; p += tick) {
    const double x = x_of((double)(((std::int64_t)p - 1) * columns_ / n_));
    say(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x, axis_y, x,
        axis_y + 5);
  }
  out.put("</g>\n<g text-anchor=\"middle\" fill=\"#333\">\n");
  for (double p = tick; p <= (double)n_; p += tick) {
    const double x = x_of((double)(((std::int64_t)p - 1) * columns_ / n_));
    say(out, "<text x=\"%.1f\" y=\"%.1f\">%.0f</text>\n", x, axis_y + 18, p);
  }
  say(out, "</g>\n<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
      left + plot_w / 2, axis_y + 38,
      starts_.size() > 1 ? "position (the sequences end to end)" : "position");
  out.put("</svg>\n");
}

}  // namespace orvanet_cli
