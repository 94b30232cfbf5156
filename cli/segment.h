// segment.h - `orvanet segment`: fit, decode and report one column of a file.
//
// Contents: run_segment, run_segment_ar (--family ar, segment_ar.cpp).
#ifndef ORVANET_CLI_SEGMENT_H
#define ORVANET_CLI_SEGMENT_H

#include "options.h"

namespace orvanet_cli {

// Runs the whole command; returns its exit status on success (0) and throws
// a CliError on any failure.
int run_segment(const SegmentOptions &options);

// The same for --family ar: Hamilton's Markov-switching autoregression.
int run_segment_ar(const SegmentOptions &options);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_SEGMENT_H
