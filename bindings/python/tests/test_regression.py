"""Markov-switching regression and covariate-driven transitions from Python:
smoothing and scores against a numpy forward-backward with each step's
matrix (with gaps and several sequences), transition_matrices against a
numpy softmax, fits that recover simulated coefficients, the same bits on
several threads, the fits against statsmodels' MarkovRegression (with exog,
and with exog_tvtp) from many starts, the standard errors against
statsmodels' at its maximum and their coverage over 200 simulated data
sets, the stationary start against statsmodels' default (the same
likelihood: maximum and standard errors compared directly), and every
refusal by name.

statsmodels starts the chain from the stationary distribution of its
(first) transition matrix, and applies one transition before the first
observation; our fits estimate the first state's distribution freely, a
larger model. So each comparison does two things: our score at
statsmodels' estimates (with startprob_ set to its initial distribution)
equals its llf, which shows that both compute one likelihood; and our fit
reaches at least that llf. The standard errors are compared at
statsmodels' maximum with our startprob_ held there. With exog_tvtp the
two models are then the same (statsmodels given a known uniform start and
a zero first row of exog_tvtp, so that its first state is uniform
whatever its coefficients); with one matrix statsmodels' start moves with
the matrix, which ours (held fixed) does not, a difference of order 1/n.
"""
import numpy as np
import pytest

import orvanet


def simulate(n, coef, var, rng, gamma=None, pi=None, lengths=None, poisson=False):
    """y, exog = [1, x], exog_tvtp = [1, z] and the states of a two-state chain."""
    X = np.c_[np.ones(n), rng.normal(size=n)]
    Z = np.c_[np.ones(n), rng.normal(size=n)]
    starts = set(np.cumsum([0] + list(lengths or [n]))[:-1].tolist())
    s = np.zeros(n, dtype=int)
    for t in range(n):
        if t in starts:
            s[t] = rng.integers(2)
            continue
        if gamma is not None:
            e = Z[t] @ gamma[s[t - 1]].T
            p = np.exp(e - e.max())
            p /= p.sum()
        else:
            p = pi[s[t - 1]]
        s[t] = rng.choice(2, p=p)
    eta = np.einsum("tp,tp->t", X, np.asarray(coef)[s])
    y = rng.poisson(np.exp(eta)).astype(float) if poisson else \
        eta + np.sqrt(np.asarray(var)[s]) * rng.normal(size=n)
    return y, X, Z, s


GAMMA = np.array([[[0, 0], [-2.5, 1.5]], [[-2.0, -1.0], [0, 0]]], dtype=float)
PI = np.array([[0.95, 0.05], [0.1, 0.9]])


def reference(y, X, Z, init, coef, var, gamma=None, pi=None, lengths=None, poisson=False):
    """Scaled forward-backward in numpy: log-likelihood and smoothed rows."""
    from math import lgamma
    n, K = y.size, coef.shape[0]
    lengths = lengths or [n]
    tau, total, start = np.zeros((n, K)), 0.0, 0
    for L in lengths:
        rows = range(start, start + L)
        dens = np.ones((L, K))
        for i, t in enumerate(rows):
            if np.isnan(y[t]):
                continue
            eta = coef @ X[t]
            dens[i] = np.exp(y[t] * eta - np.exp(eta) - lgamma(y[t] + 1)) if poisson else \
                np.exp(-0.5 * (y[t] - eta) ** 2 / var) / np.sqrt(2 * np.pi * var)
        P = []
        for t in rows:
            if gamma is None:
                P.append(pi)
            else:
                e = np.einsum("ijc,c->ij", gamma, Z[t])
                e = np.exp(e - e.max(axis=1, keepdims=True))
                P.append(e / e.sum(axis=1, keepdims=True))
        a, c = np.zeros((L, K)), np.zeros(L)
        for i in range(L):
            pred = init if i == 0 else a[i - 1] @ P[i]
            v = pred * dens[i]
            c[i] = v.sum()
            a[i] = v / c[i]
        b = np.ones((L, K))
        for i in range(L - 1, 0, -1):
            b[i - 1] = P[i] @ (dens[i] * b[i]) / c[i]
        tau[start:start + L] = a * b
        total += np.log(c).sum()
        start += L
    return total, tau


@pytest.mark.parametrize("case", ["gaussian", "gaussian tvtp", "poisson tvtp"])
def test_known_parameters_against_numpy(case):
    rng = np.random.default_rng(3)
    poisson = case.startswith("poisson")
    coef = np.array([[0.5, 0.3], [1.5, -0.4]]) if poisson else np.array([[0.0, 1.0], [3.0, -1.0]])
    var = np.array([1.0, 0.5])
    tv = "tvtp" in case
    lengths = [70, 50, 80]
    y, X, Z, _ = simulate(200, coef, var, rng, gamma=GAMMA if tv else None, pi=PI,
                          lengths=lengths, poisson=poisson)
    y[[0, 5, 6, 70, 199]] = np.nan
    X[5] = np.nan  # at a gap the regressors are not needed
    init = np.array([0.3, 0.7])
    model = (orvanet.PoissonHMM if poisson else orvanet.GaussianHMM)(2)
    model.startprob_ = init
    model.coef_ = coef
    if not poisson:
        model.covars_ = var.reshape(2, 1)
    if tv:
        model.tvtp_coef_ = GAMMA
    else:
        model.transmat_ = PI
    kw = dict(exog=X, exog_tvtp=Z if tv else None)
    ll, tau = reference(y, X, Z, init, coef, var, GAMMA if tv else None, PI, lengths, poisson)
    assert model.score(y, lengths, **kw) == pytest.approx(ll, rel=1e-12)
    np.testing.assert_allclose(model.predict_proba(y, lengths, **kw), tau, atol=1e-12)
    path = model.predict(y, lengths, **kw)
    assert path.shape == (200,) and set(np.unique(path)) <= {0, 1}
    np.testing.assert_array_equal(model.predict(y, lengths, algorithm="map", **kw),
                                  np.argmax(tau, axis=1))
    if tv:
        P = model.transition_matrices(Z)
        e = np.einsum("ijc,tc->tij", GAMMA, Z)
        want = np.exp(e) / np.exp(e).sum(axis=2, keepdims=True)
        np.testing.assert_allclose(P, want, rtol=1e-14)
    else:
        np.testing.assert_array_equal(model.transition_matrices(Z[:4]), np.repeat(PI[None], 4, 0))


@pytest.mark.parametrize("switching, switching_variance, tv", [
    (None, True, False), ([True, False], False, False), (None, True, True), ([False, True], True, True)])
def test_fit_recovers_and_threads_give_same_bits(switching, switching_variance, tv):
    rng = np.random.default_rng(11)
    coef = np.array([[0.0, 1.0], [3.0, -1.0]])
    if switching is not None:
        for c, sw in enumerate(switching):
            if not sw:
                coef[:, c] = coef[0, c]
    var = np.array([1.0, 0.5]) if switching_variance else np.array([0.7, 0.7])
    lengths = [1500, 2500]
    y, X, Z, s = simulate(4000, coef, var, rng, gamma=GAMMA if tv else None, pi=PI, lengths=lengths)
    kw = dict(exog=X, exog_tvtp=Z if tv else None)
    fits = [orvanet.GaussianHMM(2, n_init=3, random_state=1, tol=1e-10, n_iter=500,
                                switching=switching, switching_variance=switching_variance,
                                n_jobs=j).fit(y, lengths, **kw) for j in (1, 4)]
    m = fits[0]
    assert m.converged_
    np.testing.assert_array_equal(fits[1].coef_, m.coef_)
    np.testing.assert_array_equal(fits[1].loglik_history_, m.loglik_history_)
    assert np.all(np.diff(m.loglik_history_) >= -1e-8 * abs(m.loglik_))
    order = np.argsort(m.coef_[:, 0]) if switching is None or switching[0] else \
        np.argsort(m.coef_[:, 1])[::-1]
    np.testing.assert_allclose(m.coef_[order], coef, atol=0.12)
    np.testing.assert_allclose(m.covars_.ravel()[order], var, atol=0.12)
    if tv:
        np.testing.assert_allclose(m.tvtp_coef_[order][:, order], GAMMA, atol=0.6)
    else:
        np.testing.assert_allclose(m.transmat_[order][:, order], PI, atol=0.05)
    assert m.score(y, lengths, **kw) == m.loglik_
    assert (m.predict(y, lengths, **kw) == order[s]).mean() > 0.85 or \
        (order[m.predict(y, lengths, **kw)] == s).mean() > 0.85


def _best_statsmodels(sm, y, X, Z, switching_variance, reps):
    mod = sm.tsa.MarkovRegression(y, 2, trend="n", exog=X, exog_tvtp=Z,
                                  switching_variance=switching_variance)
    if Z is not None:
        # Z's first row is zero, so statsmodels' move before the first
        # observation is uniform whatever its coefficients: the first state
        # is uniform, the same model as ours with startprob_ uniform.
        mod.initialize_known([0.5, 0.5])
    res = mod.fit(search_reps=reps, disp=False)
    return mod, res


def _to_ours(mod, res, family_model, Z, switching_variance):
    """Our model at statsmodels' estimates, started from its initial distribution."""
    names, p = mod.param_names, dict(zip(mod.param_names, res.params))
    m = family_model
    cols = mod.exog_names
    m.coef_ = np.array([[p[f"{c}[{k}]"] for c in cols] for k in range(2)])
    m.covars_ = np.array([[p["sigma2[0]"]], [p["sigma2[1]"]]]) if switching_variance else \
        np.array([[p["sigma2"]], [p["sigma2"]]])
    P = mod.regime_transition_matrix(res.params)  # [to, from, t]
    init = mod.initial_probabilities(res.params)
    m.startprob_ = init @ P[:, :, 0].T  # statsmodels moves once before the first observation
    if Z is None:
        m.transmat_ = P[:, :, 0].T
    else:
        # statsmodels: logit of "to 0" against "to 1" from each state, coefficients per column.
        q = Z.shape[1]
        b = np.array([[p[f"p[{i}->0].tvtp{c}"] for c in range(q)] for i in range(2)])
        g = np.zeros((2, 2, q))
        g[0, 1] = -b[0]
        g[1, 0] = b[1]
        m.tvtp_coef_ = g
    del names
    return m


@pytest.mark.parametrize("tv", [False, True])
def test_reaches_statsmodels_likelihood(tv):
    sm = pytest.importorskip("statsmodels.api")
    import warnings
    rng = np.random.default_rng(5)
    coef = np.array([[0.0, 1.0], [2.0, -1.0]])
    var = np.array([1.0, 0.5])
    y, X, Z, _ = simulate(400, coef, var, rng, gamma=GAMMA if tv else None, pi=PI)
    Z[0] = 0.0  # unused by our chain (see _best_statsmodels)
    Zt = Z if tv else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mod, res = _best_statsmodels(sm, y, X, Zt, True, reps=20)
    theirs = _to_ours(mod, res, orvanet.GaussianHMM(2), Zt, True)
    # One likelihood: ours at their estimates is their llf.
    assert theirs.score(y, exog=X, exog_tvtp=Zt) == pytest.approx(res.llf, abs=1e-6)
    ours = orvanet.GaussianHMM(2, n_init=20, random_state=0, tol=1e-10, n_iter=1000).fit(
        y, exog=X, exog_tvtp=Zt)
    assert ours.loglik_ >= res.llf - 1e-6
    # Standard errors at the same maximum (statsmodels', its initial
    # distribution held fixed in ours) within 2 % of statsmodels'.
    from orvanet._regression import standard_errors
    standard_errors(theirs, y, exog=X, exog_tvtp=Zt, fixed_init=True)
    se = dict(zip(mod.param_names, res.bse))
    ours_se = {}
    for k in range(2):
        for c, name in enumerate(mod.exog_names):
            ours_se[f"{name}[{k}]"] = theirs.bse_["coef_"][k, c]
        ours_se[f"sigma2[{k}]"] = theirs.bse_["covars_"][k, 0]
    if Zt is None:
        ours_se["p[0->0]"] = theirs.bse_["transmat_"][0, 0]
        ours_se["p[1->0]"] = theirs.bse_["transmat_"][1, 0]
    else:
        for c in range(Zt.shape[1]):
            ours_se[f"p[0->0].tvtp{c}"] = theirs.bse_["tvtp_coef_"][0, 1, c]
            ours_se[f"p[1->0].tvtp{c}"] = theirs.bse_["tvtp_coef_"][1, 0, c]
    assert set(ours_se) == set(se)
    for name, value in se.items():
        assert ours_se[name] == pytest.approx(value, rel=0.02), name
    assert np.isnan(theirs.bse_["startprob_"]).all()
    assert len(theirs.param_names_) == theirs.cov_.shape[0]


def test_refusals_name_what_is_wrong():
    rng = np.random.default_rng(2)
    y, X, Z, _ = simulate(100, np.array([[0.0, 1.0], [3.0, -1.0]]), np.array([1.0, 1.0]), rng,
                          pi=PI)
    m = orvanet.GaussianHMM(2)
    bad = X.copy()
    bad[17, 1] = np.nan
    with pytest.raises(ValueError, match=r"exog\[17, 1\]: found nan"):
        m.fit(y, exog=bad)
    badz = Z.copy()
    badz[30, 1] = np.inf
    with pytest.raises(ValueError, match=r"exog_tvtp\[30, 1\]: found inf"):
        m.fit(y, exog=X, exog_tvtp=badz)
    with pytest.raises(ValueError, match=r"exog\[:, 2\]: the columns of exog are collinear"):
        m.fit(y, exog=np.c_[X, 2 * X[:, 1]])
    with pytest.raises(ValueError, match=r"exog: found 99 rows"):
        m.fit(y, exog=X[:99])
    with pytest.raises(ValueError, match=r"switching: found 3 flags"):
        orvanet.GaussianHMM(2, switching=[True, True, False]).fit(y, exog=X)
    with pytest.raises(ValueError, match=r"switching_variance"):
        orvanet.GaussianHMM(2, switching_variance="no")
    with pytest.raises(ValueError, match=r"X\[3\]: found 1.5; expected a count"):
        counts = np.floor(np.abs(y))
        counts[3] = 1.5
        orvanet.PoissonHMM(2).fit(counts, exog=X)
    with pytest.raises(ValueError, match="CategoricalHMM takes neither"):
        orvanet.CategoricalHMM(2).fit(np.zeros(100, dtype=int), exog=X)
    fitted = orvanet.GaussianHMM(2, random_state=0).fit(y, exog=X, exog_tvtp=Z)
    with pytest.raises(ValueError, match="exog_tvtp: not given"):
        fitted.score(y, exog=X)
    with pytest.raises(ValueError, match="exog: found 1 columns"):
        fitted.score(y, exog=X[:, :1], exog_tvtp=Z)
    # A failed fit leaves the model as it was.
    before = fitted.coef_.copy()
    with pytest.raises(ValueError):
        fitted.fit(y, exog=bad)
    np.testing.assert_array_equal(fitted.coef_, before)


def test_poisson_regression_recovers_and_reports_errors():
    rng = np.random.default_rng(8)
    coef = np.array([[0.5, 0.3], [2.0, -0.4]])
    y, X, Z, _ = simulate(3000, coef, None, rng, gamma=GAMMA, poisson=True)
    y[::50] = np.nan
    m = orvanet.PoissonHMM(2, n_init=3, random_state=0, tol=1e-10, n_iter=500).fit(
        y, exog=X, exog_tvtp=Z)
    order = np.argsort(m.coef_[:, 0])
    np.testing.assert_allclose(m.coef_[order], coef, atol=0.1)
    np.testing.assert_allclose(m.tvtp_coef_[order][:, order], GAMMA, atol=0.6)
    assert set(m.bse_) == {"startprob_", "tvtp_coef_", "coef_"}
    assert m.bse_["coef_"].shape == (2, 2) and np.all(m.bse_["coef_"] > 0)
    # Estimates within four standard errors of the truth.
    assert np.all(np.abs(m.coef_[order] - coef) < 4 * m.bse_["coef_"][order])
    assert m.n_missing_ == 60
    ll, _ = reference(y, X, Z, m.startprob_, m.coef_, None, m.tvtp_coef_, None, None, True)
    assert m.loglik_ == pytest.approx(ll, rel=1e-11)


def test_standard_errors_cover_the_truth_over_simulated_data_sets():
    # 200 data sets from one model: the 95 % intervals of the coefficients,
    # the variances and the transition probabilities cover the truth 90 to
    # 99 % of the time.
    coef = np.array([[0.0, 1.0], [3.0, -1.0]])
    var = np.array([1.0, 0.5])
    hits, total = 0, 0
    for seed in range(200):
        rng = np.random.default_rng(1000 + seed)
        y, X, _, _ = simulate(400, coef, var, rng, pi=PI)
        m = orvanet.GaussianHMM(2, n_init=1, random_state=0, tol=1e-10, n_iter=500).fit(y, exog=X)
        order = np.argsort(m.coef_[:, 0])
        est = np.concatenate([m.coef_[order].ravel(), m.covars_.ravel()[order],
                              m.transmat_[order][:, order][[0, 1], [1, 0]]])
        se = np.concatenate([m.bse_["coef_"][order].ravel(), m.bse_["covars_"].ravel()[order],
                             m.bse_["transmat_"][order][:, order][[0, 1], [1, 0]]])
        truth = np.concatenate([coef.ravel(), var, PI[[0, 1], [1, 0]]])
        ok = np.isfinite(se)
        hits += int(np.sum(np.abs(est - truth)[ok] <= 1.96 * se[ok]))
        total += int(ok.sum())
    assert total >= 0.95 * 200 * 8
    assert 0.90 <= hits / total <= 0.99, hits / total


def test_golden_regression_bit_for_bit():
    # tests/golden/nile_regression_tvtp.txt, written by orvanet_regression_fit
    # (tests/golden/regression_golden.c); R and the command compare with it too.
    import os
    import struct
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    golden = os.path.join(root, "tests", "golden", "nile_regression_tvtp.txt")
    if not os.path.isfile(golden):
        pytest.skip("tests/golden is not beside the tests")
    want, ints = {}, {}
    with open(golden, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if line.startswith("#"):
                continue
            if len(fields) == 4:
                want.setdefault(fields[0], []).append(struct.unpack(">d", bytes.fromhex(fields[2]))[0])
            else:
                ints[fields[0]] = int(fields[1])
    nile = np.genfromtxt(os.path.join(root, "examples", "data", "nile.tsv"), names=True,
                         delimiter="\t")
    y = nile["flow"][1:]
    X = np.c_[np.ones(y.size), nile["flow"][:-1]]
    Z = np.c_[np.ones(y.size), (nile["year"][1:] - 1920.0) / 50.0]
    m = orvanet.GaussianHMM(2, n_init=4, n_iter=200, tol=1e-8, random_state=1).fit(
        y, exog=X, exog_tvtp=Z)

    def bits(a):
        return np.asarray(a, dtype=np.float64).ravel().view(np.uint64).tolist()
    assert bits(m.startprob_) == bits(want["init"])
    assert bits(m.tvtp_coef_) == bits(want["gamma"])
    assert bits(m.coef_) == bits(want["coef"])
    assert bits(m.covars_) == bits(want["variances"])
    assert bits(m.loglik_history_) == bits(want["history"])
    assert (m.n_iter_ + 1, int(m.converged_)) == (ints["n_history"], ints["converged"])


def test_summary_and_boundary_of_a_regression_fit():
    rng = np.random.default_rng(4)
    y, X, Z, _ = simulate(500, np.array([[0.0, 1.0], [3.0, -1.0]]), np.array([1.0, 0.5]), rng,
                          pi=PI)
    m = orvanet.GaussianHMM(2, n_init=2, random_state=0).fit(y, exog=X)
    text = m.summary()
    for name in m.param_names_:
        assert name in text
    assert m.param_names_[:2] == ["startprob_[0]", "startprob_[1]"]
    assert "coef_[1, 1]" in m.param_names_ and "covars_[0]" in m.param_names_
    # startprob_ sits on a corner after a fit: on the boundary, NaN.
    assert m.at_boundary_[:2].all() and np.isnan(m.bse_["startprob_"]).all()
    assert m.cov_.shape == (len(m.param_names_),) * 2
    # A plain fit afterwards reports the family's parameters again.
    m.fit(y.reshape(-1, 1))
    assert m.coef_ is None and "means_" in m.bse_


REGRESSION_CHILD = r'''
import sys, traceback
import numpy as np
import orvanet
rng = np.random.default_rng(0)
n = 200_000
X = np.c_[np.ones(n), rng.normal(size=n)]
Z = np.c_[np.ones(n), rng.normal(size=n)]
y = X @ [0.0, 1.0] + rng.normal(size=n)
model = orvanet.GaussianHMM(3, n_iter=100_000, tol=0.0, random_state=1)
try:
    model.fit(y, exog=X, exog_tvtp=Z, progress=True)  # stderr is a pipe: a line per iteration
except BaseException as exc:
    print(type(exc).__name__, "unchanged" if model.coef_ is None else "changed",
          traceback.extract_tb(exc.__traceback__)[-1].name, flush=True)
    sys.exit(3)
sys.exit(0)
'''


@pytest.mark.skipif(__import__("sys").platform == "win32", reason="POSIX signals")
def test_progress_lines_and_sigint_stop_a_regression_fit():
    import os
    import signal
    import subprocess
    import sys
    import time
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(orvanet.__file__))] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", REGRESSION_CHILD], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stderr.readline()
        assert line.startswith("orvanet fit: restart 1 of 1, iteration 0, log-likelihood "), line
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 3, out
    assert out.split() == ["KeyboardInterrupt", "unchanged", "check"], out


@pytest.mark.parametrize("kwargs", [dict(stickiness=2.0), dict(transmat_prior=2.0),
                                    dict(params="mc")])
def test_a_regression_fit_refuses_the_chains_options(kwargs):
    rng = np.random.default_rng(3)
    x = np.column_stack([np.ones(60), rng.normal(size=60)])
    y = x @ [1.0, 2.0] + rng.normal(size=60)
    with pytest.raises(ValueError, match="a fit with exog or exog_tvtp takes the defaults"):
        orvanet.GaussianHMM(2, **kwargs).fit(y, exog=x)


def _statsmodels_stationary(sm, y, X, switching_variance, reps):
    """statsmodels' MarkovRegression with its default start (the stationary
    distribution of its matrix, which its move before the first observation
    leaves as it is), fitted from many starts."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mod = sm.tsa.MarkovRegression(y, 2, trend="n", exog=X,
                                      switching_variance=switching_variance)
        res = mod.fit(search_reps=reps, disp=False)
    return mod, res


def _rgnp():
    """Hamilton's quarterly US real GNP growth on its own lag: y, [1, lag]."""
    import os
    path = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "data", "rgnp.tsv")
    g = np.genfromtxt(path, names=True, delimiter="\t")["growth"]
    return g[1:], np.c_[np.ones(g.size - 1), g[:-1]]


@pytest.mark.parametrize("data, seed, switching_variance",
                         [("simulated", 5, False), ("simulated", 5, True), ("simulated", 11, False),
                          ("simulated", 23, True), ("rgnp", 0, False)])
def test_stationary_start_reproduces_statsmodels(data, seed, switching_variance):
    """Our fit and statsmodels' from many starts: the same maximum (ours at
    least as high), the same estimates, standard errors within 2 %. The
    rgnp case's figures are those that the R tests hold."""
    sm = pytest.importorskip("statsmodels.api")
    if data == "rgnp":
        y, X = _rgnp()
    else:
        rng = np.random.default_rng(seed)
        coef = np.array([[0.0, 1.0], [2.0, -1.0]])
        var = np.array([1.0, 0.5]) if switching_variance else np.array([0.8, 0.8])
        y, X, _, _ = simulate(400, coef, var, rng, pi=PI)
    mod, res = _statsmodels_stationary(sm, y, X, switching_variance, reps=50 if data == "rgnp" else 20)
    ours = orvanet.GaussianHMM(2, start="stationary", switching_variance=switching_variance,
                               n_init=20, random_state=seed, tol=1e-10, n_iter=1000).fit(y, exog=X)
    # The same maximum, reached at least as well.
    assert ours.loglik_ == pytest.approx(res.llf, rel=1e-6)
    assert ours.loglik_ >= res.llf - 1e-6 * abs(res.llf)
    # startprob_ is the stationary distribution of transmat_ (numpy's).
    w, v = np.linalg.eig(ours.transmat_.T)
    delta = np.real(v[:, np.argmin(abs(w - 1))])
    np.testing.assert_allclose(ours.startprob_, delta / delta.sum(), rtol=1e-12)
    # States matched by the constant; then estimates and standard errors.
    p, se = dict(zip(mod.param_names, res.params)), dict(zip(mod.param_names, res.bse))
    order = [0, 1] if abs(ours.coef_[0, 0] - p["const[0]"]) < abs(ours.coef_[1, 0] - p["const[0]"]) \
        else [1, 0]
    P = ours.transmat_[order][:, order]
    b = {k: v[order] for k, v in ours.bse_.items() if k != "startprob_"}
    b["transmat_"] = ours.bse_["transmat_"][order][:, order]
    mine = {"p[0->0]": (P[0, 0], b["transmat_"][0, 0]), "p[1->0]": (P[1, 0], b["transmat_"][1, 0])}
    for k in range(2):
        for c, name in enumerate(mod.exog_names):
            mine[f"{name}[{k}]"] = (ours.coef_[order][k, c], b["coef_"][k, c])
        if switching_variance:
            mine[f"sigma2[{k}]"] = (ours.covars_[order][k, 0], b["covars_"][k, 0])
    if not switching_variance:
        mine["sigma2"] = (ours.covars_[0, 0], b["covars_"][0, 0])
    assert set(mine) == set(p)
    for name in p:
        assert mine[name][0] == pytest.approx(p[name], rel=1e-3, abs=1e-4), name
        assert mine[name][1] == pytest.approx(se[name], rel=0.02), name
    # Our score at statsmodels' estimates is its llf: one likelihood.
    theirs = orvanet.GaussianHMM(2, start="stationary")
    theirs.coef_ = np.array([[p[f"{c}[{k}]"] for c in mod.exog_names] for k in range(2)])
    theirs.covars_ = np.array([[p[f"sigma2[{k}]"]] for k in range(2)]) if switching_variance \
        else np.full((2, 1), p["sigma2"])
    theirs.transmat_ = mod.regime_transition_matrix(res.params)[:, :, 0].T
    theirs.startprob_ = mod.initial_probabilities(res.params)
    assert theirs.score(y, exog=X) == pytest.approx(res.llf, abs=1e-6)
    # startprob_'s standard errors come from transmat_'s: equal for two states.
    assert ours.bse_["startprob_"][0] == pytest.approx(ours.bse_["startprob_"][1], rel=1e-9)
    assert "stationary distribution of transmat_" in ours.summary()


def test_stationary_start_with_several_sequences_and_its_refusals():
    rng = np.random.default_rng(8)
    y, X, Z, _ = simulate(600, np.array([[0.0, 1.0], [3.0, -1.0]]), np.array([1.0, 1.0]), rng,
                          pi=PI, lengths=[250, 350])
    m = orvanet.GaussianHMM(2, start="stationary", n_init=3, random_state=0, tol=1e-9,
                            n_iter=500).fit(y, [250, 350], exog=X)
    assert np.all(np.diff(m.loglik_history_) >= 0)
    np.testing.assert_allclose(m.startprob_ @ m.transmat_, m.startprob_, rtol=1e-12)
    plain = orvanet.GaussianHMM(2, n_init=3, random_state=0, tol=1e-9, n_iter=500).fit(
        y, [250, 350], exog=X)
    assert not np.array_equal(plain.transmat_, m.transmat_)
    with pytest.raises(ValueError, match="start: found 'stationary' with exog_tvtp"):
        orvanet.GaussianHMM(2, start="stationary").fit(y, [250, 350], exog=X, exog_tvtp=Z)
    from orvanet._regression import standard_errors
    with pytest.raises(ValueError, match="fixed_init: under start='stationary'"):
        standard_errors(m, y, [250, 350], exog=X, fixed_init=True)
