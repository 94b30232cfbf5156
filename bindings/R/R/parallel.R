# parallel.R - many sequences at once: hmm_smooth_many, on threads of this
# process or through future.apply under the user's future::plan(), and
# Baum-Welch with its E-steps spread out (hmm_fit(parallel = TRUE)), with
# progress reported to progressr.
#
# Contents
#   - .check_parallel, .progressor: the argument and the optional packages
#   - .batches, .run_batches: contiguous batches of sequences of about equal
#     work, run one future each (future_lapply) or in this process (lapply)
#   - .smooth_batch (a batch on a worker), .smooth_threads (every sequence
#     in this process, on `threads` threads of the glue), hmm_smooth_many
#   - .fit_batches, .estep_batch, .estep_batches, .fit_loop: the loop of
#     orvanet_fit run from R, the E-steps of each iteration on the workers
#   - .estep_many_centred, .recentre, .mstep_centred, .mstep_by_rule: the
#     M-step with the recentring passes that orvanet_recentre asks for
#
# Results do not depend on the plan or the batches: each sequence is
# smoothed by itself, and the statistics of the E-steps come back per
# sequence and are added here in sequence order (orvanet_stats_add), then
# the M-step runs here, as orvanet_fit does in one process. The functions
# that run on the workers live in this namespace, so future finds them
# there and loads the package on each worker; the data of a batch travel
# with its future, the model with each iteration's futures.

.check_parallel <- function(parallel) {
  if (!(is.logical(parallel) && length(parallel) == 1L && !is.na(parallel)))
    .fail("parallel: found ", paste(deparse(parallel), collapse = " "),
          "; expected TRUE or FALSE")
  if (parallel && !(requireNamespace("future", quietly = TRUE) &&
                    requireNamespace("future.apply", quietly = TRUE)))
    .fail("parallel: found TRUE, but the packages future and future.apply are not ",
          "installed; expected parallel = FALSE, or install them (future.apply brings ",
          "future)")
  parallel
}

# A progressor of `steps` steps for the function that calls this one (it
# finishes when that function returns), or a function doing nothing
# without progressr.
.progressor <- function(steps, envir = parent.frame()) {
  if (steps < 1 || !requireNamespace("progressr", quietly = TRUE))
    return(function(...) invisible(NULL))
  progressr::progressor(steps = steps, envir = envir)
}

# Contiguous batches (a list of index vectors) of sequences whose costs
# (matrix entries, n x K) add up to about the same. With the plan's
# workers, four batches per worker, so that a slow worker holds up little
# (one per sequence when the plan does not count its workers); in this
# process, up to 100 (for the progress only). Then no fewer entries per
# batch than the option orvanet.batch_entries (2^20 by default; a future
# costs some milliseconds, so tiny sequences are not sent one by one) and
# no more than 2^24 (or that option, if larger), which keeps a batch's
# future well below future's limit on the size of its globals. A sequence
# joins the batch in which the middle of its cost falls; a sequence larger
# than the bound is a batch by itself.
.batches <- function(costs, parallel) {
  costs <- as.double(costs)
  total <- sum(costs)
  least <- getOption("orvanet.batch_entries", 2^20)
  if (!(is.numeric(least) && length(least) == 1L && !is.na(least) && least >= 1))
    .fail("options(orvanet.batch_entries): found ", paste(deparse(least), collapse = " "),
          "; expected one number >= 1")
  count <- if (!parallel) 100 else {
    workers <- future::nbrOfWorkers()
    if (is.finite(workers)) 4 * workers else length(costs)
  }
  count <- min(count, floor(total / least))
  count <- max(count, ceiling(total / max(least, 2^24)))
  count <- max(1, min(length(costs), count))
  middle <- cumsum(costs) - costs / 2
  unname(split(seq_along(costs), pmin(count, floor(middle / (total / count)) + 1)))
}

# fun(batch, ...) for every batch, in order: one future per batch, or here.
.run_batches <- function(batches, fun, ..., parallel) {
  if (!parallel) return(lapply(batches, fun, ...))
  future.apply::future_lapply(batches, fun, ..., future.packages = "orvanet",
                              future.chunk.size = 1L, future.seed = FALSE)
}

# --- smoothing --------------------------------------------------------------

# batch: list(first, emis), the matrices of sequences first, first + 1, ...
.smooth_batch <- function(batch, init, pi, progress) {
  out <- vector("list", length(batch$emis))
  for (j in seq_along(out))
    out[[j]] <- .smooth_rows(batch$emis[[j]], init, pi,
                             paste0("emis_list[[", batch$first + j - 1L, "]]"))
  progress(amount = length(out))
  out
}

# Every sequence smoothed in this process on `threads` threads (the glue's
# orvr_smooth_list_call), the progress counted in sequences; a failure
# names the lowest-index sequence that fails.
.smooth_threads <- function(emis_list, init, pi, threads) {
  progress <- .progressor(length(emis_list))
  reported <- 0L
  count <- function(done) {
    if (done > reported) progress(amount = done - reported)
    reported <<- done
  }
  r <- .Call(C_orvr_smooth_list_call, unname(emis_list), init, pi, threads, count)
  if (is.integer(r)) {
    name <- paste0("emis_list[[", r[3L] + 1L, "]]")
    if (r[1L] == .status[["bad_entry"]]) .check_entries(emis_list[[r[3L] + 1L]], name)
    if (r[1L] == .status[["interrupted"]] || r[3L] < 0L) .library_failure(r[1L])
    .smoothing_failure(r[1L], r[2L] + 1L, name)
  }
  r
}

hmm_smooth_many <- function(emis_list, init, pi, parallel = FALSE,
                            threads = getOption("orvanet.threads", 1L)) {
  threads_given <- !missing(threads)
  parallel <- .check_parallel(parallel)
  threads <- .check_threads(threads)
  if (parallel) threads <- .threads_with_parallel(threads, threads_given)
  if (!is.list(emis_list) || is.data.frame(emis_list))
    .fail("emis_list: found ", if (is.data.frame(emis_list)) "a data frame" else
          paste0("type ", typeof(emis_list), " (class ", paste(class(emis_list), collapse = "/"),
                 ")"), "; expected a list of n x K matrices, one per sequence")
  .check_numeric(init, "init")
  k <- length(init)
  if (k < 1L || !is.null(dim(init)) && length(dim(init)) != 1L)
    .fail("init: found ", .describe_shape(init), "; expected a vector of K >= 1 entries")
  init <- .check_init(init, k, "its own length")
  pi <- .check_pi(pi, k, paste0("init, of K = ", k, " states"))
  # Every shape is checked here, before any sequence runs; the entries are
  # checked where each sequence is smoothed.
  for (s in seq_along(emis_list)) {
    name <- paste0("emis_list[[", s, "]]")
    x <- .check_sequence(emis_list[[s]], name, k)
    if (ncol(x) != k)
      .fail(name, ": found a ", nrow(x), " x ", ncol(x), " matrix, K = ", ncol(x), " states, ",
            "which disagrees with init and pi; expected K = ", k, " columns")
    emis_list[s] <- list(x)
  }
  .warn_sums(init, pi)
  if (length(emis_list) == 0L) return(list())
  if (!parallel) {
    out <- .smooth_threads(emis_list, init, pi, threads)
    names(out) <- names(emis_list)
    return(out)
  }
  costs <- vapply(emis_list, length, 0)
  batches <- .batches(costs, parallel)
  work <- lapply(batches, function(b) list(first = b[1L], emis = unname(emis_list[b])))
  progress <- .progressor(length(emis_list))
  out <- unlist(.run_batches(work, .smooth_batch, init = init, pi = pi, progress = progress,
                             parallel = parallel), recursive = FALSE)
  names(out) <- names(emis_list)
  out
}

# --- fitting ----------------------------------------------------------------

# The data of each batch of sequences, for .estep_batch: its sequences'
# values end to end, their lengths, the index of its first sequence and
# the number of observations before it.
.fit_batches <- function(obs, lengths, k, width, parallel) {
  starts <- cumsum(lengths) - lengths
  batches <- .batches(as.double(lengths) * max(k, width), parallel)
  lapply(batches, function(b) {
    from <- starts[b[1L]]
    to <- starts[b[length(b)]] + lengths[b[length(b)]]
    list(first = b[1L], lengths = lengths[b], before = from, n_seq = length(lengths),
         values = obs$values[(from * width + 1):(to * width)])
  })
}

# .estep_many with the Gaussian's sums centred on `centre` (K x d values,
# row-major; NULL for the model's means).
.estep_many_centred <- function(cm, values, lengths, first = 1L, before = 0,
                                n_seq = length(lengths), centre = NULL) {
  if (is.null(centre)) return(.estep_many(cm, values, lengths, first, before, n_seq))
  size <- .stats_size(cm$family, cm$K, cm$dim)
  r <- .C(C_orvr_estep_many_centred, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
          length(lengths), as.integer(lengths), values, as.double(centre),
          stats = double(size * length(lengths)), status = 0L, where = 0L, failed = 0L, NAOK = TRUE)
  if (r$status != 0L) .estep_failure(r, cm, lengths, first, before, n_seq)
  r$stats
}

# The centre of the next recentring pass, or NULL when the summed
# statistics `stats` (centred on `centre`, NULL for the means) will do.
.recentre <- function(cm, stats, centre, var_floor) {
  kd <- cm$K * cm$dim
  r <- .C(C_orvr_recentre, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, stats,
          if (is.null(centre)) double(kd) else as.double(centre), as.integer(!is.null(centre)),
          as.double(var_floor), next_centre = double(kd), needed = 0L, status = 0L)
  if (r$status != 0L) .library_failure(r$status)
  if (r$needed == 1L) r$next_centre else NULL
}

# .mstep from statistics centred on `centre` (NULL for the means).
.mstep_centred <- function(cm, stats, var_floor, centre) {
  if (is.null(centre)) return(.mstep(cm, stats, var_floor))
  r <- .C(C_orvr_mstep_centred, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, stats,
          as.double(centre), as.double(var_floor), init = double(length(cm$init)),
          pi = double(length(cm$pi)), params = double(length(cm$params)), status = 0L)
  if (r$status != 0L) .library_failure(r$status)
  cm$init <- r$init
  cm$pi <- r$pi
  cm$params <- r$params
  cm
}

# The M-step of orvanet_fit from `stats`, the summed statistics of the
# E-steps under cm: the recentring passes that orvanet_recentre asks for
# (summed(cm, centre) gives the statistics of every sequence centred on
# `centre`, added in sequence order), then the M-step.
.mstep_by_rule <- function(cm, stats, var_floor, summed) {
  centre <- NULL
  for (pass in seq_len(32L)) {  # ORVANET_RECENTRE_PASSES
    next_centre <- .recentre(cm, stats, centre, var_floor)
    if (is.null(next_centre)) break
    centre <- next_centre
    stats <- summed(cm, centre)
  }
  .mstep_centred(cm, stats, var_floor, centre)
}

# The statistics of a batch's sequences, one after the other; a failure
# names the sequence and the position in all the data.
.estep_batch <- function(batch, cm, centre = NULL)
  .estep_many_centred(cm, batch$values, batch$lengths, batch$first, batch$before, batch$n_seq,
                      centre)

# The statistics of all sequences, added in sequence order.
.estep_batches <- function(cm, work, parallel, centre = NULL) {
  acc <- double(.stats_size(cm$family, cm$K, cm$dim))
  for (stats in .run_batches(work, .estep_batch, cm = cm, centre = centre, parallel = parallel))
    acc <- .stats_add(acc, stats)
  acc
}

# orvanet_fit from R (see its description in orvanet_models.h): the same
# starts, E-steps, sums, M-steps (with their recentring passes), stopping
# rule, choice of restart and final scoring, so the same bits. var_floor:
# the Gaussian's smallest variance in every dimension, or < 0 for the
# library's default floor of each dimension (the option of orvanet_fit).
# Returns list(cm, history, converged).
.fit_loop <- function(obs, shape, lengths, n_init, n_iter, tol, seed, parallel, var_floor = -1) {
  gaussian <- shape$family == .families[["gaussian"]]
  width <- .obs_width(names(.families)[.families == shape$family], obs$dim)
  var_floor <- if (!gaussian) 0 else if (var_floor < 0)
    .default_var_floor(obs$values, obs$n, obs$dim) else rep(as.double(var_floor), obs$dim)
  work <- .fit_batches(obs, lengths, shape$K, width, parallel)
  summed <- function(cm, centre) .estep_batches(cm, work, parallel, centre)
  progress <- .progressor(n_init * (n_iter + 1))
  best <- NULL
  for (restart in seq_len(n_init) - 1L) {
    cm <- .init_model(shape, obs$values, obs$n, seed, restart)
    history <- double(0)
    iter <- 0L
    repeat {
      acc <- .estep_batches(cm, work, parallel)
      history[iter + 1L] <- acc[1L]
      progress(message = sprintf("restart %d of %d, iteration %d: log-likelihood %.10g",
                                 restart + 1L, n_init, iter, acc[1L]))
      done <- .fit_done(history, iter, n_iter, tol)
      if (done != 0L) break
      cm <- .mstep_by_rule(cm, acc, var_floor, summed)
      iter <- iter + 1L
    }
    # The E-steps that this restart did not need, so that the progress is
    # that of the restarts done.
    if (iter < n_iter) progress(amount = n_iter - iter)
    if (is.null(best) || isTRUE(history[iter + 1L] > best$history[length(best$history)]))
      best <- list(cm = cm, history = history, converged = done == 1L)
  }
  # As orvanet_fit: relabelled states are scored once more, so that the
  # last log-likelihood is that of the parameters returned.
  ordered <- .order_states(best$cm)
  if (!identical(ordered[c("init", "pi", "params")], best$cm[c("init", "pi", "params")]))
    best$history[length(best$history)] <- .estep_batches(ordered, work, parallel)[1L]
  best$cm <- ordered
  best
}
