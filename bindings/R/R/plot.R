# plot.R - plot.orvanet_hmm: pictures of a model on its data, in base
# graphics.
#
# Contents: .plot_time (the x values: the time of a ts, else positions),
# .plot_states (each dimension of the series coloured by the decoded
# state, with the state means, over a panel of the smoothed state
# probabilities stacked), .plot_residuals (a normal QQ plot and the
# autocorrelation of the pseudo-residuals, a row per dimension; missing
# values, which have none, are left out) and the
# method, which chooses between them and restores the device's par().

# The x value of each position: the time of a ts, else 1..n.
.plot_time <- function(obs) {
  if (is.null(obs$tsp)) return(seq_len(obs$n))
  obs$tsp[1L] + (seq_len(obs$n) - 1) / obs$tsp[3L]
}

.plot_states <- function(object, obs, col, main, ...) {
  k <- object$n_states
  tt <- .plot_time(obs)
  path <- as.vector(.viterbi_path(object, obs))
  post <- .posterior(object, obs)
  width <- .obs_width(object$family, obs$dim)
  y <- matrix(obs$values, obs$n, width, byrow = TRUE)
  means <- switch(object$family, gaussian = matrix(object$means, k, width),
                  poisson = matrix(object$rates, k, 1L), categorical = NULL,
                  negbin = matrix(object$means, k, 1L),
                  gamma = matrix(object$shapes / object$rates, k, 1L), bernoulli = object$probs)
  if (object$family == "categorical") y <- y + 1
  names <- if (object$family %in% c("gaussian", "bernoulli") && width > 1L) {
    if (is.null(obs$colnames)) paste("dimension", seq_len(width)) else obs$colnames
  } else if (object$family == "categorical") "symbol" else "observation"
  xlab <- if (is.null(obs$tsp)) "position" else "time"
  # Where a sequence ends and the next begins.
  breaks <- tt[cumsum(obs$lengths)[-length(obs$lengths)]]
  breaks <- breaks + diff(tt[1:2])[1L] / 2
  graphics::par(mfrow = c(width + 1L, 1L))
  for (j in seq_len(width)) {
    # The first panel has room above for the legend (and the title).
    graphics::par(mar = c(2.5, 4.1, if (j > 1L) 1 else if (is.null(main)) 2 else 3.5, 1))
    # Symbols are joined by no line: their order is not a scale.
    graphics::plot(tt, y[, j], type = if (object$family == "categorical") "n" else "l",
                   col = "grey75", xlab = "", ylab = names[j], yaxt = if (object$family ==
                   "categorical") "n" else "s", ...)
    if (j == 1L && !is.null(main)) graphics::title(main, line = 2)
    if (object$family == "categorical") {
      labels <- if (is.null(object$levels)) seq_len(object$dim) else object$levels
      graphics::axis(2L, at = seq_len(object$dim), labels = labels, las = 1L)
    }
    graphics::points(tt, y[, j], col = col[path], pch = 20, cex = 0.6)
    if (!is.null(means)) {
      graphics::abline(h = means[, j], col = col, lty = 2)
      graphics::lines(tt, means[path, j], type = "s", col = "black")
    }
    if (length(breaks)) graphics::abline(v = breaks, lty = 3, col = "grey40")
    if (j == 1L)
      graphics::legend("bottomright", inset = c(0, 1), xpd = NA, legend = .state_names(k),
                       col = col, pch = 20, lty = if (!is.null(means)) 2 else 0, bty = "n",
                       horiz = TRUE, cex = 0.8)
  }
  graphics::par(mar = c(4.1, 4.1, 1, 1))
  # The smoothed probabilities, stacked in state order.
  top <- t(apply(post, 1L, cumsum))
  if (k == 1L) top <- t(top)
  graphics::plot(range(tt), c(0, 1), type = "n", xlab = xlab, ylab = "P(state | data)")
  bottom <- double(obs$n)
  for (s in seq_len(k)) {
    graphics::polygon(c(tt, rev(tt)), c(top[, s], rev(bottom)), col = col[s], border = NA)
    bottom <- top[, s]
  }
  if (length(breaks)) graphics::abline(v = breaks, lty = 3, col = "grey40")
}

.plot_residuals <- function(object, obs, main, ...) {
  z <- as.matrix(.pseudo_residuals(object, obs))
  names <- if (ncol(z) > 1L) {
    if (is.null(colnames(z))) paste("dimension", seq_len(ncol(z))) else colnames(z)
  } else ""
  graphics::par(mfrow = c(ncol(z), 2L))
  for (j in seq_len(ncol(z))) {
    r <- z[, j]
    finite <- r[is.finite(r)]
    gaps <- sum(is.na(r))
    infinite <- sum(is.infinite(r))
    note <- c(if (gaps) paste(gaps, "missing"), if (infinite) paste(infinite, "infinite"))
    note <- if (length(note)) paste0(" (", paste(note, collapse = ", "), " left out)") else ""
    title <- paste0(if (!is.null(main)) paste0(main, ": "), "pseudo-residuals",
                    if (nzchar(names[j])) paste0(", ", names[j]), note)
    stats::qqnorm(finite, main = title, ...)
    stats::qqline(finite, col = "grey40")
    if (length(finite) >= 2L)
      stats::acf(finite, main = paste0("ACF", if (nzchar(names[j])) paste0(", ", names[j])))
    else graphics::plot.new()
  }
}

plot.orvanet_hmm <- function(x, which = c("states", "residuals"), newdata = NULL,
                             lengths = NULL, col = NULL, main = NULL, ...) {
  which <- .match_choice(which, c("states", "residuals"), "which")
  obs <- .observations_for(x, newdata, lengths)
  if (is.null(col)) col <- grDevices::hcl.colors(max(2L, x$n_states), "Dark 3")
  if (length(col) < x$n_states)
    .fail("col: found ", length(col), " colours; expected one per state (", x$n_states, ")")
  old <- graphics::par(c("mfrow", "mar"))
  on.exit(graphics::par(old))
  if (which == "states") .plot_states(x, obs, col, main, ...)
  else .plot_residuals(x, obs, main, ...)
  invisible(x)
}
