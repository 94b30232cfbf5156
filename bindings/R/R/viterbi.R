# viterbi.R - hmm_viterbi: the most probable state path of a chain whose
# likelihoods, init and pi are known, through the models library's
# Viterbi decoding (on row-major copies that the glue makes, as in
# smooth.R; interruptible). Observations that no path can give stop with
# the message of hmm_smooth for the same inputs.

hmm_viterbi <- function(emis, init, pi) {
  m <- .check_model(emis, init, pi)
  r <- .Call(C_orvr_viterbi_call, m$emis, m$init, m$pi)
  if (is.integer(r)) .fast_failure(r, m$emis, "emis")
  path <- r$path + 1L
  names(path) <- rownames(m$emis)
  list(path = path, log_prob = r$log_prob)
}
