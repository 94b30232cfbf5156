"""Standard errors of fitted models: cov_ against the inverse of a Hessian of
score() taken here by plain differences, the coverage of 95 % intervals over
simulated data sets, and the attributes, the table, the laziness and the
failures of the interface.

Contents: test_covariance_matches_numerical_hessian (a table of families),
test_interval_coverage (2-state Gaussian, Poisson, negative binomial and
gamma, 200 data sets each),
test_against_statsmodels (Old Faithful and the Nile), test_attributes_and_summary, test_lazy_and_stale, test_boundary,
test_families_without_standard_errors (refused, the family named),
test_failures.
"""
import math
import os
import pickle
import warnings

import numpy as np
import pytest

import orvanet


def _vectors(model):
    """The probability vectors of a model: (attribute, row index or None)."""
    k = model.startprob_.shape[0]
    out = [("startprob_", None)] + [("transmat_", i) for i in range(k)]
    if isinstance(model, orvanet.CategoricalHMM):
        out += [("emissionprob_", i) for i in range(k)]
    return out


def _transform(model, name):
    """How the test's parametrisation frees an emission attribute: "identity"
    (a Gaussian's means), "log" (a positive parameter), "logit" (each of a
    Bernoulli's probabilities), or None (a categorical's rows, which are
    probability vectors)."""
    if name == "means_" and isinstance(model, orvanet.GaussianHMM):
        return "identity"
    if name == "emissionprob_":
        return "logit" if isinstance(model, orvanet.BernoulliHMM) else None
    return "log"


def _constructor(model):
    """The constructor's arguments that fix the model's layout."""
    kind = getattr(model, "covariance_type", "diag")
    return {} if kind == "diag" else {"covariance_type": kind}


def _natural(values, model):
    """The natural parameters in param_names_ order, from a dict of arrays
    (a spherical Gaussian's rows hold a state's means, then its variance)."""
    names = ["startprob_", "transmat_"] + list(model._emission)
    flat = np.concatenate([np.asarray(values[n], dtype=float).reshape(-1) for n in names])
    if _constructor(model):
        k, d = np.shape(values["means_"])
        at = k + k * k
        rows = [np.r_[flat[at + s * d:at + (s + 1) * d], flat[at + k * d + s]] for s in range(k)]
        flat = np.concatenate([flat[:at]] + rows)
    return flat


class Reparam:
    """The test's own free parameters: logits of each probability vector
    against its last entry (not the library's choice of reference: at a
    maximum the natural covariance does not depend on it), or with
    `largest` against its largest (the library's: the same Hessian anywhere),
    means as they are, log variances, log rates; vectors listed in `fixed`
    are left out (held at their values)."""

    def __init__(self, model, fixed=(), largest=False, stationary=False):
        self.model = model
        self.stationary = stationary  # startprob_ = transmat_'s stationary distribution
        self.values = {n: np.array(getattr(model, n), dtype=float)
                       for n in ["startprob_", "transmat_"] + list(model._emission)}
        self.fixed = set(fixed)
        self.ref = {v: (int(np.argmax(self._vec(*v))) if largest else self._vec(*v).size - 1)
                    for v in _vectors(model)}

    def _vec(self, name, row):
        a = self.values[name]
        return a if row is None else a[row]

    def theta(self):
        out, steps = [], []
        for name, row in _vectors(self.model):
            if (name, row) in self.fixed:
                continue
            v, r = self._vec(name, row), self.ref[(name, row)]
            out += list(np.log(np.delete(v, r) / v[r]))
            steps += [1e-4] * (v.size - 1)
        for name in self.model._emission:
            how, a = _transform(self.model, name), self.values[name].ravel()
            if how == "identity":
                out += list(a)
                sd = np.sqrt(self.values["covars_"])
                if sd.ndim == 1:  # spherical: one variance a state
                    sd = np.repeat(sd[:, None], self.values["means_"].shape[1], axis=1)
                steps += list(1e-4 * sd.ravel())
            elif how == "log":
                out += list(np.log(a))
                steps += [1e-4] * a.size
            elif how == "logit":
                out += list(np.log(a / (1.0 - a)))
                steps += [1e-4] * a.size
        return np.array(out), np.array(steps)

    def values_at(self, theta):
        vals = {n: a.copy() for n, a in self.values.items()}
        at = 0
        for name, row in _vectors(self.model):
            if (name, row) in self.fixed:
                continue
            m, r = self._vec(name, row).size, self.ref[(name, row)]
            e = np.insert(np.exp(theta[at:at + m - 1]), r, 1.0)
            if row is None:
                vals[name] = e / e.sum()
            else:
                vals[name][row] = e / e.sum()
            at += m - 1
        for name in self.model._emission:
            how, shape = _transform(self.model, name), vals[name].shape
            if how is None:
                continue
            t = theta[at:at + vals[name].size]
            at += t.size
            vals[name] = (t if how == "identity" else np.exp(t) if how == "log"
                          else 1.0 / (1.0 + np.exp(-t))).reshape(shape)
        return vals

    def score(self, theta, X, lengths):
        m = self.model
        other = type(m)(n_components=m.n_components,
                        start="stationary" if self.stationary else "estimate",
                        **_constructor(m))
        for name, a in self.values_at(theta).items():
            setattr(other, name, a)
        return other.score(X, lengths)

    def natural(self, theta):
        vals = self.values_at(theta)
        if self.stationary:
            vals["startprob_"] = eigen_stationary(vals["transmat_"])
        return _natural(vals, self.model)


def eigen_stationary(pi):
    """The left eigenvector of pi for eigenvalue 1, scaled to sum 1."""
    w, v = np.linalg.eig(np.asarray(pi).T)
    vec = np.real(v[:, np.argmin(np.abs(w - 1.0))])
    return vec / vec.sum()


def numerical_covariance(model, X, lengths, fixed=(), largest=False, stationary=False):
    """The natural parameters' covariance from a Hessian of score() by
    second differences in the test's own parametrisation, inverted and
    carried over by a Jacobian, also by differences (with `stationary`,
    score() starts at transmat_'s stationary distribution, and startprob_'s
    row of the Jacobian is that of the numpy eigenvector)."""
    r = Reparam(model, fixed, largest, stationary)
    theta, h = r.theta()
    p = theta.size
    f0 = r.score(theta, X, lengths)
    H = np.empty((p, p))
    e = np.eye(p)
    for i in range(p):
        for j in range(i + 1):
            if i == j:
                fp = r.score(theta + 2 * h[i] * e[i], X, lengths)
                fm = r.score(theta - 2 * h[i] * e[i], X, lengths)
                H[i, i] = (fp - 2 * f0 + fm) / (4 * h[i] * h[i])
            else:
                s = [r.score(theta + a * h[i] * e[i] + b * h[j] * e[j], X, lengths)
                     for a, b in ((1, 1), (1, -1), (-1, 1), (-1, -1))]
                H[i, j] = H[j, i] = (s[0] - s[1] - s[2] + s[3]) / (4 * h[i] * h[j])
    J = np.column_stack([(r.natural(theta + h[i] * e[i]) - r.natural(theta - h[i] * e[i]))
                         / (2 * h[i]) for i in range(p)])
    return J @ np.linalg.inv(-H) @ J.T


def _sticky(k):
    return np.full((k, k), 0.2 / (k - 1)) + np.eye(k) * (0.8 - 0.2 / (k - 1))


CASES = {
    "gaussian": (orvanet.GaussianHMM, dict(means_=[[-1.0, 0.0], [1.5, 1.0]],
                                           covars_=[[1.0, 0.5], [2.0, 1.0]])),
    "poisson": (orvanet.PoissonHMM, dict(lambdas_=[[2.0], [7.0]])),
    "categorical": (orvanet.CategoricalHMM, dict(emissionprob_=[[0.6, 0.3, 0.1],
                                                                [0.1, 0.3, 0.6]])),
    "negative binomial": (orvanet.NegativeBinomialHMM, dict(means_=[[3.0], [15.0]],
                                                            dispersions_=[[2.0], [6.0]])),
    "gamma": (orvanet.GammaHMM, dict(shapes_=[[2.0], [6.0]], rates_=[[1.5], [0.8]])),
    "bernoulli": (orvanet.BernoulliHMM, dict(emissionprob_=[[0.2, 0.7, 0.5],
                                                            [0.85, 0.3, 0.6]])),
    "spherical": (orvanet.GaussianHMM, dict(covariance_type="spherical",
                                            means_=[[-1.0, 0.0], [1.5, 1.0]], covars_=[0.8, 1.6])),
}


def _truth(cls, emission, k=2):
    emission = dict(emission)
    kind = emission.pop("covariance_type", None)
    m = cls(n_components=k, **({} if kind is None else {"covariance_type": kind}))
    m.startprob_ = np.full(k, 1.0 / k)
    m.transmat_ = _sticky(k)
    for name, v in emission.items():
        setattr(m, name, np.array(v, dtype=float))
    return m


@pytest.mark.parametrize("case", sorted(CASES))
def test_covariance_matches_numerical_hessian(case):
    cls, emission = CASES[case]
    truth = _truth(cls, emission)
    parts = [truth.sample(60, random_state=100 + s)[0] for s in range(20)]
    X, lengths = np.concatenate(parts), [60] * 20
    fit = cls(n_components=2, n_init=2, random_state=3, tol=1e-13, n_iter=5000,
              **_constructor(truth)).fit(X, lengths)
    assert not fit.at_boundary_.any()
    got = fit.cov_
    want = numerical_covariance(fit, X, lengths)
    scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    np.testing.assert_allclose(got / scale, want / scale, atol=1e-4)
    # bse_ in each attribute's shape, laid out as param_names_ says.
    bse = fit.bse_
    for name in ["startprob_", "transmat_"] + list(fit._emission):
        assert bse[name].shape == np.shape(getattr(fit, name)), name
    np.testing.assert_array_equal(_natural(bse, fit), np.sqrt(np.diag(got)))
    # The same bits on several threads.
    again = cls(n_components=2, **_constructor(truth))
    for name in ["startprob_", "transmat_"] + list(fit._emission):
        setattr(again, name, getattr(fit, name))
    np.testing.assert_array_equal(again.standard_errors(X, lengths, n_jobs=3).cov_, got)


def _coverage(cls, truth, n, runs, names):
    """The share of runs whose 95 % interval holds the true value, per name."""
    want = _natural({n_: getattr(truth, n_) for n_ in ["startprob_", "transmat_"]
                     + list(truth._emission)}, truth)
    hits = np.zeros(len(names))
    index = None
    for run in range(runs):
        X, _ = truth.sample(n, random_state=run)
        fit = cls(n_components=2, tol=1e-10, n_iter=2000).fit(X)
        if index is None:
            index = [fit.param_names_.index(name) for name in names]
        est, se = _natural({n_: getattr(fit, n_) for n_ in ["startprob_", "transmat_"]
                            + list(fit._emission)}, fit), np.sqrt(np.diag(fit.cov_))
        hits += np.abs(est[index] - want[index]) <= 1.959963984540054 * se[index]
    return hits / runs


@pytest.mark.parametrize("cls, emission, names", [
    (orvanet.GaussianHMM, dict(means_=[[0.0], [3.0]], covars_=[[1.0], [1.5]]),
     ["pi[0,1]", "pi[1,0]", "mean[0,0]", "mean[1,0]", "var[0,0]", "var[1,0]"]),
    (orvanet.PoissonHMM, dict(lambdas_=[[2.0], [8.0]]),
     ["pi[0,1]", "pi[1,0]", "rate[0]", "rate[1]"]),
    (orvanet.NegativeBinomialHMM, dict(means_=[[3.0], [20.0]], dispersions_=[[2.0], [5.0]]),
     ["pi[0,1]", "pi[1,0]", "mean[0]", "mean[1]", "dispersion[0]", "dispersion[1]"]),
    (orvanet.GammaHMM, dict(shapes_=[[2.0], [8.0]], rates_=[[2.0], [1.0]]),
     ["pi[0,1]", "pi[1,0]", "shape[0]", "shape[1]", "rate[0]", "rate[1]"]),
])
def test_interval_coverage(cls, emission, names):
    truth = _truth(cls, emission)
    truth.transmat_ = np.array([[0.9, 0.1], [0.2, 0.8]])
    coverage = _coverage(cls, truth, 500, 200, names)
    for name, c in zip(names, coverage):
        assert 0.90 <= c <= 0.99, f"{name}: coverage {c:.3f}"


def test_against_statsmodels():
    # statsmodels' MarkovRegression with a switching mean and variance is
    # this model but for the start of the chain, which it ties to the
    # stationary distribution where ours estimates it: the maxima differ a
    # little (0.5 and 1.9 in log-likelihood), and its standard errors
    # (numerical Hessian of its own likelihood) agree with ours within 2 %
    # wherever the two models' parameters mean the same; on the Nile the
    # first row of the transition matrix is on our boundary, and the second
    # row feeds statsmodels' start, so only the emissions compare.
    sm = pytest.importorskip("statsmodels.api")
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                        "examples", "data")
    for file_name, name, compared in (("faithful.tsv", "waiting", slice(0, 6)),
                                      ("nile.tsv", "flow", slice(2, 6))):
        path = os.path.join(data, file_name)
        if not os.path.isfile(path):
            pytest.skip(f"{file_name} is not beside the tests (examples/data)")
        y = np.genfromtxt(path, names=True, delimiter="\t")[name]
        ours = orvanet.GaussianHMM(2, n_init=5, random_state=0, tol=1e-12, n_iter=10000).fit(y)
        start = np.r_[ours.transmat_[0, 0], ours.transmat_[1, 0], ours.means_.ravel(),
                      ours.covars_.ravel()]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer = sm.tsa.MarkovRegression(y, k_regimes=2, switching_variance=True).fit(
                start_params=start, disp=False, maxiter=1000)
        se = ours.bse_
        mine = np.r_[se["transmat_"][0, 0], se["transmat_"][1, 0], se["means_"].ravel(),
                     se["covars_"].ravel()]
        np.testing.assert_allclose(mine[compared], np.asarray(peer.bse)[compared], rtol=0.02,
                                   err_msg=name)


# Fits with the chain's options: the stationary start (startprob_ no
# parameter: the Hessian of the stationary-start score in transmat_'s rows
# and the emission, and startprob_'s covariance through the eigenvector's
# Jacobian), and groups left out of params (held fixed, NaN, held_fixed_).
CHAIN_CASES = {
    "gaussian, stationary": (orvanet.GaussianHMM, dict(start="stationary"), True,
                             {("startprob_", None)}, ()),
    "poisson, startprob_ fixed": (orvanet.PoissonHMM, dict(params="tl"), False,
                                  {("startprob_", None)}, ("startprob_",)),
    "poisson, stationary, transmat_ fixed": (
        orvanet.PoissonHMM, dict(start="stationary", params="sl"), True,
        {("startprob_", None), ("transmat_", 0), ("transmat_", 1)}, ("startprob_", "transmat_")),
}


@pytest.mark.parametrize("case", sorted(CHAIN_CASES))
def test_chain_options_match_numerical_hessian(case):
    cls, kwargs, stationary, held, fixed_names = CHAIN_CASES[case]
    truth = _truth(cls, CASES["gaussian" if cls is orvanet.GaussianHMM else "poisson"][1])
    parts = [truth.sample(80, random_state=200 + s)[0] for s in range(10)]
    X, lengths = np.concatenate(parts), [80] * 10
    fit = cls(n_components=2, n_init=2, random_state=3, tol=1e-13, n_iter=5000, **kwargs).fit(
        X, lengths)
    sizes = [getattr(fit, n).size for n in ["startprob_", "transmat_"] + list(fit._emission)]
    groups = np.repeat(["startprob_", "transmat_"] + list(fit._emission), sizes)
    fixed = np.isin(groups, fixed_names)
    np.testing.assert_array_equal(fit.held_fixed_, fixed)
    assert not fit.at_boundary_.any()
    got = fit.cov_
    assert np.isnan(got[fixed]).all() and np.isnan(got[:, fixed]).all()
    free = ~fixed
    want = numerical_covariance(fit, X, lengths, fixed=held, stationary=stationary)
    w = want[np.ix_(free, free)]
    scale = np.sqrt(np.outer(np.diag(w), np.diag(w)))
    np.testing.assert_allclose(got[np.ix_(free, free)] / scale, w / scale, atol=1e-4)
    text = fit.summary()
    assert ("~ start='stationary'" in text) == (stationary and not fixed[0])
    assert ("# held fixed" in text) == bool(fixed_names)


def test_stationary_start_against_statsmodels():
    # statsmodels' MarkovRegression starts the chain at the stationary
    # distribution of its transition matrix, as start="stationary" does.
    # On the Nile flows both reach the same maximum (test_chain.py), and
    # there its standard errors (a numerical Hessian of its own likelihood,
    # its p[i->j] = P(j | i) being transmat_[i, j], reported as
    # probabilities; const = means_, sigma2 = covars_) agree with ours
    # within 2 % (in fact within 0.1 %).
    sm = pytest.importorskip("statsmodels.api")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                        "examples", "data", "nile.tsv")
    if not os.path.isfile(path):
        pytest.skip("nile.tsv is not beside the tests (examples/data)")
    y = np.genfromtxt(path, names=True, delimiter="\t")["flow"]
    mod = sm.tsa.MarkovRegression(y, k_regimes=2, switching_variance=True)
    best = None
    for p00 in (0.5, 0.9, 0.97):
        for lo, hi in ((800, 1100), (850, 1000), (700, 1200)):
            for v in (5e3, 2e4):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        r = mod.fit(start_params=[p00, 1 - p00, lo, hi, v, v], disp=False,
                                    maxiter=500)
                    except np.linalg.LinAlgError:
                        continue
                if best is None or r.llf > best.llf:
                    best = r
    ours = orvanet.GaussianHMM(2, start="stationary", n_init=20, random_state=1, tol=1e-12,
                               n_iter=2000).fit(y.reshape(-1, 1))
    assert abs(ours.loglik_ - best.llf) < 1e-5  # the same maximum
    names = list(best.model.param_names)
    assert names == ["p[0->0]", "p[1->0]", "const[0]", "const[1]", "sigma2[0]", "sigma2[1]"]
    p = np.asarray(best.params)
    order = np.argsort(p[2:4])  # statsmodels' regimes in our order (ascending means)
    assert list(order) == [0, 1]
    np.testing.assert_allclose(ours.means_.ravel(), p[2:4], rtol=1e-4)
    se = ours.bse_
    mine = np.r_[se["transmat_"][0, 0], se["transmat_"][1, 0], se["means_"].ravel(),
                 se["covars_"].ravel()]
    np.testing.assert_allclose(mine, np.asarray(best.bse), rtol=0.02)
    # A row of transmat_ sums to 1: both its entries have one standard error.
    np.testing.assert_allclose(se["transmat_"][:, 0], se["transmat_"][:, 1], rtol=1e-10)
    # startprob_ (the stationary distribution) has its standard errors too.
    assert np.isfinite(se["startprob_"]).all() and not ours.held_fixed_.any()


def test_attributes_and_summary():
    truth = _truth(orvanet.GaussianHMM, CASES["gaussian"][1])
    X, _ = truth.sample(400, random_state=5)
    fit = orvanet.GaussianHMM(n_components=2, random_state=0, tol=1e-10).fit(X)
    names = fit.param_names_
    assert names[:6] == ["init[0]", "init[1]", "pi[0,0]", "pi[0,1]", "pi[1,0]", "pi[1,1]"]
    assert names[6:] == ["mean[0,0]", "mean[0,1]", "mean[1,0]", "mean[1,1]",
                         "var[0,0]", "var[0,1]", "var[1,0]", "var[1,1]"]
    cov = fit.cov_
    assert cov.shape == (14, 14)
    np.testing.assert_array_equal(cov[~np.isnan(cov)], cov.T[~np.isnan(cov)])
    bse = fit.bse_
    assert set(bse) == {"startprob_", "transmat_", "means_", "covars_"}
    for name, se in bse.items():
        assert se.shape == getattr(fit, name).shape, name
    np.testing.assert_array_equal(bse["means_"].ravel(), np.sqrt(np.diag(cov))[6:10])
    # One sequence: init is at the boundary.
    assert fit.at_boundary_[:2].all() and not fit.at_boundary_[2:].any()
    assert np.isnan(bse["startprob_"]).all()
    text = fit.summary()
    print(text)
    rows = {line.split()[0]: line.split() for line in str(text).splitlines()
            if line.split() and line.split()[0].rstrip("*") in names}
    assert set(r.rstrip("*") for r in rows) == set(names)
    row = rows["mean[1,0]"]
    est, se = fit.means_[1, 0], bse["means_"][1, 0]
    assert float(row[1]) == pytest.approx(est, abs=1e-4)
    assert float(row[2]) == pytest.approx(se, abs=1e-4)
    assert float(row[3]) == pytest.approx(est / se, abs=1e-3)
    assert float(row[4]) == pytest.approx(math.erfc(abs(est / se) / math.sqrt(2)), abs=1e-3)
    assert float(row[5]) == pytest.approx(est - 1.96 * se, abs=1e-3)
    assert rows["init[0]*"][2] == "nan" and "boundary" in text
    assert repr(text) == str(text)


def test_lazy_and_stale():
    truth = _truth(orvanet.PoissonHMM, CASES["poisson"][1])
    X, _ = truth.sample(300, random_state=2)
    fit = orvanet.PoissonHMM(n_components=2, random_state=0).fit(X)
    assert "data" in fit._inference and "cov" not in fit._inference
    first = fit.cov_
    assert "data" not in fit._inference  # computed once, the data let go
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(fit)).cov_, first)
    # The same parameters on the same data, from standard_errors: the same bits.
    other = orvanet.PoissonHMM(n_components=2)
    with pytest.raises(AttributeError, match="standard_errors"):
        other.cov_
    assert not hasattr(other, "param_names_") and not hasattr(other, "bse_")
    other.startprob_, other.transmat_, other.lambdas_ = fit.startprob_, fit.transmat_, fit.lambdas_
    np.testing.assert_array_equal(other.standard_errors(X).cov_, first)
    # A parameter set afterwards makes the covariance stale.
    other.lambdas_ = fit.lambdas_ * 1.01
    for what in ("cov_", "bse_", "at_boundary_"):
        with pytest.raises(AttributeError, match="set after"):
            getattr(other, what)
    with pytest.raises(AttributeError, match="set after"):
        other.summary()
    assert not np.array_equal(other.standard_errors(X).cov_, first)
    # A new fit replaces the covariance.
    fit.fit(X[:200])
    assert not np.array_equal(fit.cov_, first)


def test_boundary():
    # A row of transmat_ with a zero, emissionprob_ with a zero: those
    # vectors are held fixed (NaN); the others agree with a numerical
    # Hessian that holds them fixed too.
    m = orvanet.CategoricalHMM(n_components=2)
    m.startprob_ = np.array([0.5, 0.5])
    m.transmat_ = np.array([[0.9, 0.1], [0.0, 1.0]])
    m.emissionprob_ = np.array([[0.5, 0.3, 0.2], [0.0, 0.4, 0.6]])
    parts = [m.sample(80, random_state=s)[0] for s in range(10)]
    X, lengths = np.concatenate(parts), [80] * 10
    m.standard_errors(X, lengths)
    names = m.param_names_
    fixed_names = {"pi[1,0]", "pi[1,1]", "prob[1,0]", "prob[1,1]", "prob[1,2]"}
    assert {n for n, b in zip(names, m.at_boundary_) if b} == fixed_names
    cov = m.cov_
    free = ~m.at_boundary_
    assert np.isnan(cov[~free]).all() and np.isnan(cov[:, ~free]).all()
    assert np.isfinite(cov[np.ix_(free, free)]).all()
    assert np.isnan(m.bse_["transmat_"][1]).all() and np.isfinite(m.bse_["transmat_"][0]).all()
    # Not a fit, so not a maximum: the Hessian depends on the
    # parametrisation, and the reference takes the library's.
    want = numerical_covariance(m, X, lengths, fixed={("transmat_", 1), ("emissionprob_", 1)},
                                largest=True)
    w = want[np.ix_(free, free)]
    scale = np.sqrt(np.outer(np.diag(w), np.diag(w)))
    np.testing.assert_allclose(cov[np.ix_(free, free)] / scale, w / scale, atol=1e-4)
    assert m.summary().count("*") == len(fixed_names) + 1


@pytest.mark.parametrize("make", [
    lambda: orvanet.GaussianHMM(n_components=2, covariance_type="full", random_state=0),
    lambda: orvanet.GaussianHMM(n_components=2, covariance_type="tied", random_state=0),
    lambda: orvanet.GMMHMM(n_components=2, n_mix=2, random_state=0),
])
def test_families_without_standard_errors(make):
    # Refused with the family named, not scored with another family's formulas.
    X = np.random.default_rng(0).normal(size=(120, 2)) + np.repeat([[0.0, 0.0], [4.0, 4.0]], 60, axis=0)
    model = make().fit(X)
    with pytest.raises(NotImplementedError, match="not computed yet for the .* family"):
        model.bse_
    with pytest.raises(NotImplementedError):
        model.standard_errors(X)


def test_failures():
    m = orvanet.PoissonHMM(n_components=2)
    with pytest.raises(ValueError, match="no parameters yet"):
        m.standard_errors(np.array([1.0, 2.0]))
    m.startprob_, m.transmat_ = np.array([0.5, 0.5]), np.array([[0.9, 0.1], [0.1, 0.9]])
    m.lambdas_ = np.array([[2.0], [2000.0]])  # state 1 explains nothing
    X = np.tile([1.0, 1.0, 3.0], 20)
    with pytest.warns(RuntimeWarning, match="not positive definite"):
        m.standard_errors(X)
    assert np.isnan(m.cov_).all()
    assert "not positive definite" in m.summary()
    # Bad data are named as score names them.
    bad = X.copy()
    bad[31] = -1.0
    with pytest.raises(ValueError) as from_score:
        m.score(bad, [30, 30])
    with pytest.raises(ValueError) as from_se:
        m.standard_errors(bad, [30, 30])
    assert str(from_se.value) == str(from_score.value)
    assert np.isnan(m.cov_).all()  # the failed call left the covariance as it was
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="lengths"):
            m.standard_errors(X, [10, 10])
