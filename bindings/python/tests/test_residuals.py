"""Pseudo-residuals and the pictures of a fit: the residuals agree with a
reference written here (a plain numpy forward pass for the one-step
predicted state probabilities, the distribution functions summed term by
term with the standard library), look standard normal on data drawn from
the model, and the plots draw on matplotlib's Agg backend (skipped without
matplotlib; its absence gives an error naming it)."""
import math
import statistics
import sys

import numpy as np
import pytest

import orvanet
from conftest import known

PI2 = [[0.9, 0.1], [0.25, 0.75]]
MODELS = {
    "gaussian": lambda: known(orvanet.GaussianHMM, startprob_=[0.7, 0.3], transmat_=PI2,
                              means_=[[0.0], [3.0]], covars_=[[1.0], [0.25]]),
    "gaussian 2-D": lambda: known(orvanet.GaussianHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                                  means_=[[0.0, 5.0], [2.0, -1.0]],
                                  covars_=[[1.0, 0.5], [0.3, 2.0]]),
    "poisson": lambda: known(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                             lambdas_=[[3.0], [40.0]]),
    "poisson, large rates": lambda: known(orvanet.PoissonHMM, startprob_=[0.5, 0.5],
                                          transmat_=PI2, lambdas_=[[900.0], [2500.0]]),
    "categorical": lambda: known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                                 emissionprob_=[[0.6, 0.3, 0.1, 0.0], [0.1, 0.2, 0.3, 0.4]]),
}
LENGTHS = [150, 1, 99]
_N = statistics.NormalDist()


def _phi(z):
    return 0.5 * math.erfc(-z / math.sqrt(2.0))


def _quantile(p):
    return -math.inf if p <= 0.0 else math.inf if p >= 1.0 else _N.inv_cdf(p)


def _poisson_pmf(j, rate):
    return math.exp(-rate + j * math.log(rate) - math.lgamma(j + 1))


def reference(model, X, lengths):
    """The residuals computed directly: densities from their formulas, the
    predicted state probabilities by a numpy forward pass restarted at each
    sequence, then each observation's forecast distribution function."""
    init, pi = np.asarray(model.startprob_), np.asarray(model.transmat_)
    X = np.asarray(X, dtype=float).reshape(len(X), -1)
    if isinstance(model, orvanet.GaussianHMM):
        m, v = model.means_, model.covars_
        dens = np.prod(np.exp(-(X[:, None, :] - m) ** 2 / (2 * v)) / np.sqrt(2 * np.pi * v), axis=2)
    elif isinstance(model, orvanet.PoissonHMM):
        dens = np.array([[_poisson_pmf(int(x), r) for r in model.lambdas_[:, 0]] for x in X[:, 0]])
    else:
        dens = model.emissionprob_[:, X[:, 0].astype(int)].T
    predicted = np.empty_like(dens)
    start = 0
    for n in lengths:
        p = init
        for t in range(start, start + n):
            predicted[t] = p
            f = p * dens[t]
            p = (f / f.sum()) @ pi
        start += n
    out = np.empty(X.shape)
    for t in range(X.shape[0]):
        w = predicted[t]
        for j in range(X.shape[1]):
            x = X[t, j]
            if isinstance(model, orvanet.GaussianHMM):
                z = (x - model.means_[:, j]) / np.sqrt(model.covars_[:, j])
                lower = sum(wk * _phi(zk) for wk, zk in zip(w, z))
                upper = sum(wk * _phi(-zk) for wk, zk in zip(w, z))
            else:
                if isinstance(model, orvanet.PoissonHMM):
                    # every term of the pmf up to x, and far beyond for the upper tail
                    rates = model.lambdas_[:, 0]
                    top = int(max(rates.max(), x) + 20 * math.sqrt(max(rates.max(), x)) + 100)
                    cdf = [[sum(_poisson_pmf(i, r) for i in range(int(y) + 1)) for r in rates]
                           for y in (x - 1, x)]
                    tail = [[sum(_poisson_pmf(i, r) for i in range(int(y) + 1, top)) for r in rates]
                            for y in (x - 1, x)]
                else:
                    probs = model.emissionprob_
                    cdf = [probs[:, :int(y) + 1].sum(axis=1) for y in (x - 1, x)]
                    tail = [probs[:, int(y) + 1:].sum(axis=1) for y in (x - 1, x)]
                lower = 0.5 * (np.dot(w, cdf[0]) + np.dot(w, cdf[1]))
                upper = 0.5 * (np.dot(w, tail[0]) + np.dot(w, tail[1]))
            out[t, j] = _quantile(lower) if lower <= 0.5 else -_quantile(upper)
    return out


@pytest.mark.parametrize("name", list(MODELS))
def test_pseudo_residuals_agree_with_a_direct_computation(name):
    model = MODELS[name]()
    X, _ = model.sample(sum(LENGTHS), random_state=3)
    if name == "gaussian":  # far in both tails: each tail keeps its precision
        X[[20, 21], 0] = [-30.0, 30.0]
    found = model.pseudo_residuals(X, LENGTHS)
    assert found.shape == X.shape
    np.testing.assert_allclose(found, reference(model, X, LENGTHS), rtol=1e-9, atol=1e-9)
    if name == "gaussian":
        assert found[20, 0] < -20 and found[21, 0] > 7


def test_an_observation_the_model_excludes_is_refused_by_name():
    model = MODELS["categorical"]()
    # Symbol 3 has probability 0 under state 0, which startprob_ = [1, 0] forces.
    model.startprob_ = [1.0, 0.0]
    with pytest.raises(orvanet.ZeroNormaliserError, match=r"^X\[0\]: found 3.0, which is impossible"):
        model.pseudo_residuals([[3], [0]])
    # Symbol 0 under state 0: F(-1) = 0, F(0) = 0.6, the quantile of 0.3.
    assert model.pseudo_residuals([[0], [0]])[0, 0] == pytest.approx(_N.inv_cdf(0.3), rel=1e-12)


@pytest.mark.parametrize("name", list(MODELS))
def test_on_data_drawn_from_the_model_they_look_standard_normal(name):
    model = MODELS[name]()
    X, _ = model.sample(20000, random_state=17)
    r = model.pseudo_residuals(X)
    assert np.all(np.isfinite(r))
    for j in range(r.shape[1]):
        z = r[:, j]
        if name == "categorical":
            # The mid-pseudo-residuals of 4 symbols take 4 values per forecast:
            # centred, but less spread than a normal draw.
            assert abs(z.mean()) < 0.06 and 0.7 < z.std() < 1.0, (z.mean(), z.std())
        else:
            assert abs(z.mean()) < 0.03 and abs(z.std() - 1.0) < 0.03, (z.mean(), z.std())
        assert abs(np.corrcoef(z[:-1], z[1:])[0, 1]) < 0.03
        if name.startswith("gaussian"):
            assert abs(np.mean(np.abs(z) > 1.96) - 0.05) < 0.01


def test_the_wrong_model_shows_in_its_residuals():
    truth = MODELS["gaussian"]()
    X, _ = truth.sample(5000, random_state=4)
    one_state = orvanet.GaussianHMM(1).fit(X)
    lag1 = np.corrcoef(*(lambda z: (z[:-1], z[1:]))(one_state.pseudo_residuals(X)[:, 0]))[0, 1]
    assert lag1 > 0.3  # the states' persistence is left in the residuals


@pytest.fixture
def pyplot():
    matplotlib = pytest.importorskip("matplotlib", reason="matplotlib is not importable (Debian: "
                                     "python3-matplotlib): the pictures are not tested")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    yield plt
    plt.close("all")


@pytest.mark.parametrize("name", ["gaussian", "gaussian 2-D", "poisson", "categorical"])
def test_plot_draws_the_states_means_and_posteriors(pyplot, name, tmp_path):
    model = MODELS[name]()
    X, _ = model.sample(250, random_state=5)
    fig = orvanet.plot(model, X, LENGTHS)
    d = X.shape[1]
    assert len(fig.axes) == d + 1
    states = model.predict(X, LENGTHS)
    top = fig.axes[0]
    # one scatter per state, with exactly the observations decoded to it
    sizes = [len(c.get_offsets()) for c in top.collections if hasattr(c, "get_offsets")][:2]
    assert sizes == [int(np.sum(states == 0)), int(np.sum(states == 1))]
    levels = sorted(line.get_ydata()[0] for line in top.get_lines() if line.get_linestyle() == "--")
    expected = {"poisson": [3.0, 40.0], "categorical": [0.5, 2.0]}.get(name)
    if expected is None:
        expected = sorted(model.means_[:, 0])
    np.testing.assert_allclose(levels, expected)
    assert fig.axes[d].get_ylim() == (0.0, 1.0)
    fig.savefig(tmp_path / "plot.png")
    assert (tmp_path / "plot.png").stat().st_size > 1000

    # into axes of the caller's own
    _, axes = pyplot.subplots(d + 1)
    assert orvanet.plot(model, X, ax=axes) is axes[0].figure
    with pytest.raises(ValueError, match=rf"^ax: found 1 object\(s\); expected None or {d + 1} "
                                         "matplotlib Axes"):
        orvanet.plot(model, X, ax=[axes[0]])


def test_plot_residuals_draws_a_qq_plot_and_the_autocorrelation(pyplot, tmp_path):
    model = MODELS["gaussian 2-D"]()
    X, _ = model.sample(300, random_state=6)
    fig = orvanet.plot_residuals(model, X)
    assert len(fig.axes) == 4
    qq, bars = fig.axes[0], fig.axes[1]
    points = qq.collections[0].get_offsets()
    np.testing.assert_allclose(np.sort(points[:, 1]), np.sort(model.pseudo_residuals(X)[:, 0]))
    heights = [seg[1][1] for seg in bars.collections[0].get_segments()]
    z = model.pseudo_residuals(X)[:, 0] - model.pseudo_residuals(X)[:, 0].mean()
    assert heights[0] == pytest.approx(np.dot(z[:-1], z[1:]) / np.dot(z, z), rel=1e-12)
    fig.savefig(tmp_path / "residuals.png")


def test_without_matplotlib_the_error_names_it(monkeypatch):
    model = MODELS["gaussian"]()
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib fails
    for picture in (orvanet.plot, orvanet.plot_residuals):
        with pytest.raises(ImportError, match=r"need matplotlib, which is not importable .*"
                                              r"\(Debian: python3-matplotlib\)"):
            picture(model, [0.0, 1.0])
