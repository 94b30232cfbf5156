"""The negative binomial, gamma and Bernoulli families: one E-step and one
M-step against an independent numpy/scipy computation written here (1e-12
relative where the M-step is closed form, 1e-8 where it iterates), fits
that recover simulated parameters within their sampling error, and the
methods, refusals and gaps of the three classes."""
import itertools

import numpy as np
import pytest

# The references use scipy (Debian's python3-scipy); without it the module skips.
pytest.importorskip("scipy", reason="python3-scipy is not installed: the families' references need it")
from scipy import optimize, special, stats  # noqa: E402

import orvanet
from orvanet import _em

PI = np.array([[0.9, 0.1], [0.2, 0.8]])
INIT = np.array([0.6, 0.4])


def simulate(family, params, n, seed):
    """States and observations drawn with numpy's generator (not the
    library's): the chain PI from INIT, then each family's law."""
    rng = np.random.default_rng(seed)
    states = np.empty(n, dtype=np.intp)
    states[0] = rng.choice(2, p=INIT)
    for t in range(1, n):
        states[t] = rng.choice(2, p=PI[states[t - 1]])
    if family == "negbin":
        mu, r = params
        x = rng.negative_binomial(r[states], r[states] / (r[states] + mu[states]))
        return x.astype(np.float64).reshape(-1, 1), states
    if family == "gamma":
        a, b = params
        return rng.gamma(a[states], 1.0 / b[states]).reshape(-1, 1), states
    p = params[0]
    return (rng.random((n, p.shape[1])) < p[states]).astype(np.float64), states


def log_densities(family, params, x):
    """n x K log-densities by scipy (a NaN mark adds nothing)."""
    if family == "negbin":
        mu, r = params
        return stats.nbinom.logpmf(x, r[None, :], (r / (r + mu))[None, :])
    if family == "gamma":
        a, b = params
        return stats.gamma.logpdf(x, a[None, :], scale=1.0 / b[None, :])
    p = params[0]
    seen = ~np.isnan(x)
    ones = np.where(seen, x, 0.0)
    zeros = np.where(seen, 1.0 - x, 0.0)
    return ones @ np.log(p).T + zeros @ np.log1p(-p).T


def forward_backward(logp):
    """The scaled forward-backward recursions: the log-likelihood, the
    smoothed probabilities (n x K) and the expected transitions (K x K)."""
    n, k = logp.shape
    offsets = logp.max(axis=1)
    e = np.exp(logp - offsets[:, None])
    alpha, c = np.empty((n, k)), np.empty(n)
    a = INIT * e[0]
    c[0] = a.sum()
    alpha[0] = a / c[0]
    for t in range(1, n):
        a = (alpha[t - 1] @ PI) * e[t]
        c[t] = a.sum()
        alpha[t] = a / c[t]
    beta = np.ones((n, k))
    for t in range(n - 2, -1, -1):
        beta[t] = PI @ (e[t + 1] * beta[t + 1]) / c[t + 1]
    gamma = alpha * beta
    xi = np.zeros((k, k))
    for t in range(n - 1):
        xi += alpha[t][:, None] * PI * (e[t + 1] * beta[t + 1])[None, :] / c[t + 1]
    return np.sum(np.log(c) + offsets), gamma, xi


def negbin_dispersion(r0, mu, w, x):
    """The dispersion's update as orvanet_models.h states it, computed with
    scipy: one Newton step in log r on the weighted log-likelihood Q (at most
    a factor 8), kept if (upwards) the second-order bound T or the minorizer
    L does not fall, else L's maximiser (a root by Brent's method)."""
    W = w.sum()
    d1 = np.sum(w * (special.digamma(x + r0) - special.digamma(r0)))
    d2 = np.sum(w * (special.polygamma(1, x + r0) - special.polygamma(1, r0)))
    a = r0 * d1 / W

    def rest(r):
        return -r * np.log1p(mu / r) - mu * np.log(r + mu)

    def minorizer(r):
        return a * np.log(r) + rest(r)

    g = r0 * (d1 / W - np.log1p(mu / r0))
    c = g + r0 ** 2 * (d2 / W + mu / (r0 * (r0 + mu)))
    step = np.clip(-g / c if c < 0 else np.sign(g) * np.log(8), -np.log(8), np.log(8))
    newton = r0 * np.exp(step)
    h = newton - r0
    if h > 0 and d1 / W * h + 0.5 * d2 / W * h * h + rest(newton) - rest(r0) >= 0:
        return newton
    if minorizer(newton) >= minorizer(r0):
        return newton
    root = optimize.brentq(lambda r: a / r - np.log1p(mu / r), 1e-8, 1e8, xtol=1e-14, rtol=1e-15)
    return root if minorizer(root) >= minorizer(r0) else r0


def reference_mstep(family, params, x, gamma):
    """The M-step from the smoothed probabilities, the family's sums taken
    over the observed values."""
    if family == "negbin":
        mu0, r0 = params
        xs = x[:, 0]
        mu = gamma.T @ xs / gamma.sum(axis=0)
        r = np.array([negbin_dispersion(r0[k], mu[k], gamma[:, k], xs) for k in range(2)])
        return [mu, r]
    if family == "gamma":
        xs = x[:, 0]
        W = gamma.sum(axis=0)
        mean, mean_log = gamma.T @ xs / W, gamma.T @ np.log(xs) / W
        s = np.log(mean) - mean_log
        a = np.array([optimize.brentq(lambda v: np.log(v) - special.digamma(v) - sk, 1e-6, 1e6,
                                      xtol=1e-14, rtol=1e-15) for sk in s])
        return [a, a / mean]
    seen = ~np.isnan(x)
    return [(gamma.T @ np.where(seen, x, 0.0)) / (gamma.T @ seen)]


CASES = {
    "negbin": ([np.array([3.0, 15.0]), np.array([2.0, 6.0])], orvanet.NegativeBinomialHMM,
               _em.NEGBIN, "iterates"),
    "gamma": ([np.array([1.5, 6.0]), np.array([1.0, 0.8])], orvanet.GammaHMM, _em.GAMMA,
              "iterates"),
    "bernoulli": ([np.array([[0.1, 0.7, 0.5], [0.8, 0.3, 0.6]])], orvanet.BernoulliHMM,
                  _em.BERNOULLI, "closed"),
}


def flat(params):
    return np.concatenate([np.ravel(p) for p in params])


def rel(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))


@pytest.mark.parametrize("family, scale", [
    ("negbin", (1.3, 1.3)),   # the dispersions' Newton step down, kept by the minorizer
    ("negbin", (1.0, 0.9)),   # up, kept by the second-order bound
    ("negbin", (0.5, 0.5)),   # refused by both: the minorizer's maximiser
    ("gamma", (1.3, 1.3)),
    ("bernoulli", None)])
def test_one_estep_and_mstep_agree_with_numpy(family, scale):
    """The E-step's statistics (log-likelihood, first row, occupancy,
    transitions) to 1e-12; the M-step's parameters to 1e-12 where closed
    form (the transitions, the means, the Bernoulli's probabilities) and to
    1e-8 where it iterates (the dispersions, the shapes and the rates that
    follow them). The start is the truth, each parameter scaled by its
    entry of ``scale`` (the Bernoulli's moved by 0.1), so that the step
    moves, each branch of the dispersion's rule taken."""
    truth, _, code, _ = CASES[family]
    x, _ = simulate(family, truth, 800, 11)
    if family == "bernoulli":
        x[np.random.default_rng(1).random(x.shape) < 0.1] = np.nan
    start = ([np.clip(p + 0.1, 0, 1) for p in truth] if scale is None
             else [p * f for p, f in zip(truth, scale)])
    model = _em.Model(code, 2, truth[0].shape[-1] if family == "bernoulli" else 1, INIT, PI,
                      flat(start))
    got = _em.estep(model, x)
    loglik, gamma, xi = forward_backward(log_densities(family, start, x))
    k = 2
    assert rel(got[0], loglik) < 1e-12
    assert rel(got[2:2 + k], gamma[0]) < 1e-12
    assert rel(got[2 + k:2 + 2 * k], gamma.sum(axis=0)) < 1e-12
    assert rel(got[2 + 2 * k:2 + 2 * k + k * k], xi.ravel()) < 1e-12
    out = _em.mstep(model, got, -1.0)
    assert rel(out.pi.reshape(2, 2), xi / xi.sum(axis=1, keepdims=True)) < 1e-12
    assert rel(out.init, gamma[0] / gamma[0].sum()) < 1e-12
    want = reference_mstep(family, start, x, gamma)
    if family == "negbin":
        assert rel(out.params[:2], want[0]) < 1e-12
        assert rel(out.params[2:], want[1]) < 1e-8
    elif family == "gamma":
        assert rel(out.params, flat(want)) < 1e-8
    else:
        assert rel(out.params, flat(want)) < 1e-12


def aligned_fit(cls, family, truth, x, lengths):
    """A fit from 2 starts with its states matched to the truth's (the
    permutation closest to it) and its parameters as a list."""
    fitted = cls(2, n_init=2, random_state=5).fit(x, lengths)
    names = fitted._emission
    found = [getattr(fitted, name) for name in names]
    best = min(itertools.permutations(range(2)),
               key=lambda p: sum(np.abs(f.reshape(2, -1)[list(p)] - t.reshape(2, -1)).sum()
                                 for f, t in zip(found, truth)))
    return fitted, [f.reshape(2, -1)[list(best)] for f in found]


@pytest.mark.parametrize("family", list(CASES))
def test_fits_recover_simulated_parameters_within_sampling_error(family):
    """The sampling error is measured: the spread of the fits of 8 replicate
    samples (numpy's generator). A fit of one more sample lies within 4 of
    those standard deviations of the truth, the replicates' mean within 4
    standard errors; every fit's log-likelihood never decreases."""
    truth, cls, _, _ = CASES[family]
    lengths = [3000, 2000]

    def sample(seed):
        return np.concatenate([simulate(family, truth, m, seed * 10 + s)[0]
                               for s, m in enumerate(lengths)])

    fits = []
    for r in range(8):
        fitted, found = aligned_fit(cls, family, truth, sample(1 + r), lengths)
        history = fitted.loglik_history_
        assert np.all(np.diff(history) >= -1e-12 * np.abs(history[:-1]))
        fits.append(flat(found))
    fits = np.array(fits)
    sd = fits.std(axis=0, ddof=1)
    _, found = aligned_fit(cls, family, truth, sample(0), lengths)
    target = flat([t.reshape(2, -1) for t in truth])
    assert np.all(np.abs(flat(found) - target) <= 4 * sd), (flat(found), target, sd)
    assert np.all(np.abs(fits.mean(axis=0) - target) <= 4 * sd / np.sqrt(len(fits)))


def test_methods_and_attributes():
    """predict, predict_proba, score, decode, sample and aic/bic work on each
    class with lengths and n_jobs, the same bits on 1 and 3 threads; the
    fitted attributes have hmmlearn's shapes."""
    for family, (truth, cls, _, _) in CASES.items():
        x, _ = simulate(family, truth, 1200, 3)
        lengths = [500, 400, 300]
        m = cls(2, random_state=1).fit(x, lengths)
        for name in m._emission:
            assert getattr(m, name).shape[0] == 2
        proba = m.predict_proba(x, lengths)
        assert proba.shape == (1200, 2)
        assert np.allclose(proba.sum(axis=1), 1.0)
        np.testing.assert_array_equal(m.predict(x, lengths, n_jobs=1),
                                      m.predict(x, lengths, n_jobs=3))
        assert m.score(x, lengths, n_jobs=1) == m.score(x, lengths, n_jobs=3)
        assert m.score(x, lengths) == pytest.approx(m.loglik_, rel=1e-12)
        assert np.isfinite(m.aic(x, lengths)) and np.isfinite(m.bic(x, lengths))
        xs, states = m.sample(50, random_state=4)
        again, _ = m.sample(50, random_state=4)
        np.testing.assert_array_equal(xs, again)
        assert xs.shape == (50, x.shape[1]) and states.shape == (50,)
        residuals = m.pseudo_residuals(x)
        assert residuals.shape == x.shape and np.all(np.isfinite(residuals))
        assert abs(float(np.mean(residuals))) < 0.2


def test_gaps_are_skipped_and_counted():
    """NaN values: counted by n_missing_, skipped by the fit (the score of
    the gappy data equals the sum of the scores where a gap cuts nothing
    from a one-state model), and sample's mask leaves them."""
    for family, (truth, cls, _, _) in CASES.items():
        x, _ = simulate(family, truth, 600, 8)
        holes = np.random.default_rng(2).random(x.shape) < 0.05
        gappy = np.where(holes, np.nan, x)
        m = cls(2, random_state=0).fit(gappy)
        assert m.n_missing_ == int(holes.sum())
        # One state: the log-likelihood is the sum of the observed values'.
        one = cls(1).fit(gappy)
        logp = log_densities(family, [getattr(one, n).reshape(1, -1) if family == "bernoulli"
                                      else getattr(one, n).reshape(-1) for n in one._emission],
                             gappy)
        logp = np.where(np.isnan(logp), 0.0, logp)
        assert one.score(gappy) == pytest.approx(float(np.sum(logp)), rel=1e-12)
        xs, _ = m.sample(100, random_state=1, mask=np.arange(100) % 7 == 0)
        assert np.isnan(xs[::7]).all() and not np.isnan(xs[1]).any()


@pytest.mark.parametrize("cls, x, message", [
    (orvanet.NegativeBinomialHMM, [1.0, 2.0, 2.5, 0.0], r"X\[2\]: found 2.5; expected a non-negative"),
    (orvanet.NegativeBinomialHMM, [1.0, -1.0, 2.0], r"X\[1\]: found -1.0"),
    (orvanet.GammaHMM, [1.0, 2.0, 0.0, 3.0], r"X\[2\]: found 0.0; expected a positive"),
    (orvanet.GammaHMM, [1.0, np.inf, 3.0], r"X\[1\]: found inf"),
    (orvanet.BernoulliHMM, [[0.0, 1.0], [1.0, 2.0], [0.0, 0.0]],
     r"X\[1, 1\]: found 2.0; expected a mark 0 or 1"),
])
def test_out_of_support_data_is_named(cls, x, message):
    with pytest.raises(ValueError, match=message):
        cls(2).fit(np.array(x))
    good = cls(1).fit(np.array(x)[:1] if cls is not orvanet.GammaHMM else np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match=message):
        good.score(np.array(x))


def test_parameters_are_checked_when_set():
    m = orvanet.NegativeBinomialHMM(2)
    with pytest.raises(ValueError, match="dispersions_"):
        m.dispersions_ = [[1.0], [0.0]]
    with pytest.raises(ValueError, match="means_"):
        m.means_ = [[-1.0], [2.0]]
    g = orvanet.GammaHMM(2)
    with pytest.raises(ValueError, match="shapes_"):
        g.shapes_ = [[1.0], [-2.0]]
    b = orvanet.BernoulliHMM(2)
    with pytest.raises(ValueError, match=r"emissionprob_\[0, 1\]: found 1.5"):
        b.emissionprob_ = [[0.5, 1.5], [0.2, 0.3]]


def test_the_negative_binomial_fit_is_the_golden_one():
    """The fit of tests/golden/counts.tsv is the bits that orvanet_fit
    writes there (the command's and R's tests compare with the same file)."""
    import os
    import struct
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    golden = os.path.join(root, "tests", "golden", "counts_negbin_k2_seed1.txt")
    data = os.path.join(root, "tests", "golden", "counts.tsv")
    if not (os.path.isfile(golden) and os.path.isfile(data)):
        pytest.skip("the golden file and its counts are not beside the tests")
    doubles, ints = {}, {}
    with open(golden, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if line.startswith("#"):
                continue
            if len(fields) == 4:
                doubles.setdefault(fields[0], []).append(
                    struct.unpack(">d", bytes.fromhex(fields[2]))[0])
            else:
                ints[fields[0]] = int(fields[1])
    counts = np.loadtxt(data, skiprows=1)
    m = orvanet.NegativeBinomialHMM(2, n_init=4, n_iter=200, tol=1e-8, random_state=1).fit(counts)

    def bits(v):
        return np.asarray(v, dtype=np.float64).view(np.uint64).tolist()

    assert bits(m.startprob_) == bits(doubles["init"])
    assert bits(np.ravel(m.transmat_)) == bits(doubles["pi"])
    assert bits(np.ravel(m.means_)) == bits(doubles["means"])
    assert bits(np.ravel(m.dispersions_)) == bits(doubles["dispersions"])
    assert bits(m.loglik_history_) == bits(doubles["history"])
    assert len(m.loglik_history_) == ints["n_history"]
    assert bool(m.converged_) == bool(ints["converged"])
