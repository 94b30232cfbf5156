"""Pictures of a fitted model with matplotlib (imported only here, when a
picture is asked for: the package does not need it otherwise).

Contents
  plot             the series coloured by decoded state, with the state means, over a panel
                   of the posterior state probabilities
  plot_residuals   a normal QQ plot and the autocorrelation of the pseudo-residuals
  acf              the sample autocorrelation of a series (used by plot_residuals)
"""
import numpy as np

__all__ = ["plot", "plot_residuals", "acf"]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError("orvanet.plot and orvanet.plot_residuals need matplotlib, which is not "
                          f"importable ({exc}); install it (Debian: python3-matplotlib)") from exc
    return plt


def _axes(ax, count, what, plt, **layout):
    """``count`` axes: new ones in a new figure when ``ax`` is None, else
    the ones given (a sequence of exactly ``count``)."""
    if ax is None:
        fig, axes = plt.subplots(**layout)
        return fig, list(np.ravel(axes))
    axes = list(np.ravel(np.asarray(ax, dtype=object)))
    if len(axes) != count or not all(hasattr(a, "plot") for a in axes):
        raise ValueError(f"ax: found {len(axes)} object(s); expected None or {count} matplotlib "
                         f"Axes ({what})")
    return axes[0].figure, axes


def _state_colours(k):
    import matplotlib
    cmap = matplotlib.colormaps["tab10" if k <= 10 else "tab20"] \
        if hasattr(matplotlib, "colormaps") else matplotlib.cm.get_cmap("tab10" if k <= 10 else "tab20")
    return [cmap(i % cmap.N) for i in range(k)]


def _boundaries(model, X, lengths):
    """The positions where a new sequence starts (after the first)."""
    X, lengths = model._join(X, lengths)
    if lengths is None:
        return X, None, []
    return X, lengths, list(np.cumsum(np.asarray(lengths, dtype=np.int64))[:-1])


def _state_levels(model):
    """The level of each state in each feature: the means (Gaussian), the
    rates (Poisson), the expected symbol code (categorical)."""
    values = model._values
    if "means_" in model._emission:
        return values["means_"]
    if "lambdas_" in model._emission:
        return values["lambdas_"]
    probs = values["emissionprob_"]
    return (probs @ np.arange(probs.shape[1], dtype=float)).reshape(-1, 1)


def plot(model, X, lengths=None, ax=None):
    """The series X (one panel per feature) with each observation coloured by
    its state on the Viterbi path and a line at each state's mean (rate,
    or mean symbol), over a panel of the posterior state probabilities,
    stacked. Sequences given by ``lengths`` (or as a list) are decoded apart
    and separated by dotted lines. ``ax``: None for a new figure, or
    n_features + 1 Axes to draw in. Returns the figure."""
    plt = _pyplot()
    X, lengths, starts = _boundaries(model, X, lengths)
    states = model.predict(X, lengths, algorithm="viterbi")
    posteriors = model.predict_proba(X, lengths)
    a = model._data(X).reshape(states.size, -1)
    d, k = a.shape[1], posteriors.shape[1]
    fig, axes = _axes(ax, d + 1, f"one per feature, {d}, and one for the posterior "
                      "probabilities", plt, nrows=d + 1, sharex=True, squeeze=False,
                      figsize=(9, 2.2 * (d + 1)))
    colours = _state_colours(k)
    levels = _state_levels(model)
    t = np.arange(states.size)
    for j in range(d):
        axis = axes[j]
        axis.plot(t, a[:, j], color="0.75", linewidth=0.6, zorder=1)
        for s in range(k):
            here = states == s
            axis.scatter(t[here], a[here, j], s=6, color=colours[s], zorder=2,
                         label=f"state {s}")
            axis.axhline(levels[s, j], color=colours[s], linestyle="--", linewidth=1.0, zorder=3)
        axis.set_ylabel("X" if d == 1 else f"X[:, {j}]")
        for start in starts:
            axis.axvline(start - 0.5, color="0.4", linestyle=":", linewidth=0.8)
    axes[0].set_title(f"{type(model).__name__}: the Viterbi states, dashed lines at the "
                      "states' means")
    axes[0].legend(loc="upper right", fontsize="small", markerscale=2, ncol=min(k, 5))
    bottom = axes[d]
    bottom.stackplot(t, posteriors.T, colors=colours, step="mid", linewidth=0)
    bottom.set_ylim(0.0, 1.0)
    bottom.set_xlim(-0.5, states.size - 0.5)
    bottom.set_ylabel("P(state | X)")
    bottom.set_xlabel("position")
    for start in starts:
        bottom.axvline(start - 0.5, color="0.2", linestyle=":", linewidth=0.8)
    return fig


def acf(x, max_lag):
    """The sample autocorrelation of ``x`` at lags 0 .. max_lag."""
    x = np.asarray(x, dtype=float) - np.mean(x)
    denominator = float(np.dot(x, x))
    if denominator == 0.0:
        return np.r_[1.0, np.zeros(max_lag)]
    return np.array([np.dot(x[:x.size - h], x[h:]) / denominator for h in range(max_lag + 1)])


def plot_residuals(model, X, lengths=None, ax=None, max_lag=30):
    """A normal QQ plot and the autocorrelation (lags 1 .. max_lag, with the
    band +-1.96 / sqrt(n)) of the pseudo-residuals of X: one row per
    feature. Under the model the points lie on the line and the bars inside
    the band. Infinite residuals (observations the forecast gives
    probability 0) are left out and counted in the title. ``ax``: None for
    a new figure, or 2 n_features Axes (row by row). Returns the figure."""
    plt = _pyplot()
    residuals = model.pseudo_residuals(X, lengths)
    d = residuals.shape[1]
    fig, axes = _axes(ax, 2 * d, f"a QQ plot and an autocorrelation for each of the {d} "
                      "feature(s)", plt, ncols=2, nrows=d, squeeze=False,
                      figsize=(9, 3.2 * d))
    from ._residuals import normal_quantile
    for j in range(d):
        r = residuals[:, j]
        finite = r[np.isfinite(r)]
        left = f" ({r.size - finite.size} infinite left out)" if finite.size < r.size else ""
        name = "" if d == 1 else f" of X[:, {j}]"
        qq, bars = axes[2 * j], axes[2 * j + 1]
        n = finite.size
        if n:
            theory = normal_quantile((np.arange(1, n + 1) - 0.5) / n)
            qq.scatter(theory, np.sort(finite), s=6, color="C0")
            low, high = float(min(theory[0], finite.min())), float(max(theory[-1], finite.max()))
            qq.plot([low, high], [low, high], color="0.3", linewidth=1.0)
        qq.set_xlabel("normal quantile")
        qq.set_ylabel("pseudo-residual")
        qq.set_title(f"Normal QQ plot{name}{left}", fontsize="medium")
        lags = max(1, min(max_lag, n - 1))
        values = acf(finite, lags) if n > 1 else np.ones(lags + 1)
        bars.vlines(np.arange(1, lags + 1), 0.0, values[1:], color="C0")
        bars.axhline(0.0, color="0.3", linewidth=0.8)
        if n:
            band = 1.96 / np.sqrt(n)
            bars.axhline(band, color="0.4", linestyle="--", linewidth=0.8)
            bars.axhline(-band, color="0.4", linestyle="--", linewidth=0.8)
        bars.set_xlim(0.5, lags + 0.5)
        bars.set_xlabel("lag")
        bars.set_ylabel("autocorrelation")
        bars.set_title(f"Autocorrelation{name}", fontsize="medium")
    fig.tight_layout()
    return fig
