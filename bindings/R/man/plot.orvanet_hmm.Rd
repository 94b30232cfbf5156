\name{plot.orvanet_hmm}
\alias{plot.orvanet_hmm}
\title{Plot a hidden Markov model on its data}
\description{
Pictures of an \code{"orvanet_hmm"} model on the data it was fitted to (or
on new data), in base graphics: the series coloured by the decoded state
over the posterior state probabilities, or the checks of its
pseudo-residuals.
}
\usage{
\method{plot}{orvanet_hmm}(x, which = c("states", "residuals"), newdata = NULL,
     lengths = NULL, col = NULL, main = NULL, ...)
}
\arguments{
\item{x}{an \code{"orvanet_hmm"} model, from \code{\link{hmm_fit}} or
\code{\link{hmm_model}}.}
\item{which}{\code{"states"} or \code{"residuals"} (matched by
\code{\link{match.arg}}, so \code{"res"} will do).}
\item{newdata, lengths}{the observations to plot and their sequence
lengths, as for \code{\link{predict.orvanet_hmm}}; \code{NULL} for the
fitted data.}
\item{col}{one colour per state; by default
\code{hcl.colors(K, "Dark 3")}.}
\item{main}{a title for the first panel.}
\item{...}{passed to the first \code{plot} of the series (\code{"states"})
or to \code{qqnorm} (\code{"residuals"}).}
}
\details{
\code{which = "states"}: one panel per dimension (one for Poisson counts
and for symbols, drawn on the levels) with the observations as points in
the colour of their Viterbi state, the states' means as dashed lines in
their colours and the mean of the decoded state as a black step line;
below, the smoothed probabilities of the states stacked from 0 to 1. The
x axis is the time of a \code{ts}, else the position; dotted lines mark
where one sequence ends and the next begins.

\code{which = "residuals"}: for each dimension, a normal QQ plot of the
pseudo-residuals (\code{\link{residuals.orvanet_hmm}}) with its line
through the quartiles, and their autocorrelation (\code{\link{acf}}).
Points near the line and autocorrelations inside the bands mean the model
is consistent with the data. Infinite residuals are left out, and their
number is given in the title.

The graphical parameters that the panels set (\code{mfrow}, \code{mar})
are restored on return.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{residuals.orvanet_hmm}}, \code{\link{predict.orvanet_hmm}}.}
\examples{
fit <- hmm_fit(datasets::Nile, 2, seed = 1)
file <- tempfile(fileext = ".png")
png(file, width = 800, height = 600)
plot(fit)
plot(fit, which = "residuals")
dev.off()
unlink(file)
}
