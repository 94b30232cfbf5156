# viterbi.R - hmm_viterbi: the most probable state path of a chain whose
# likelihoods, init and pi are known, through the models library's
# orvanet_viterbi (on row-major copies that the glue makes, as in smooth.R).

hmm_viterbi <- function(emis, init, pi) {
  m <- .check_model(emis, init, pi)
  n <- nrow(m$emis)
  k <- ncol(m$emis)
  r <- .C(C_orvr_viterbi_cm, n, k, m$emis, m$init, m$pi, path = integer(n), log_prob = 0,
          status = 0L, where = 0L, NAOK = TRUE)
  if (r$status == .status[["bad_entry"]]) .check_entries(m$emis, "emis")
  if (r$status != 0L) .library_failure(r$status)
  path <- r$path + 1L
  names(path) <- rownames(m$emis)
  list(path = path, log_prob = r$log_prob)
}
