"""The model classes: fits recover simulated parameters within their sampling
error, EM never decreases the log-likelihood, the pieces of Baum-Welch
driven from Python give orvanet_fit's bits, and the methods agree with one
another and refuse bad arguments by name."""
import concurrent.futures
import itertools
import warnings

import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits
from orvanet import _em

PI3 = [[0.90, 0.05, 0.05], [0.10, 0.85, 0.05], [0.05, 0.15, 0.80]]
PI2 = [[0.95, 0.05], [0.10, 0.90]]
TRUE = {
    "gaussian": lambda: orvanet.GaussianHMM(init=[0.5, 0.3, 0.2], pi=PI3, means=[-2.0, 0.5, 3.0],
                                            variances=[0.5, 1.0, 0.25]),
    "gaussian 2-D": lambda: orvanet.GaussianHMM(init=[0.5, 0.5], pi=PI2,
                                                means=[[0.0, 5.0], [2.0, -1.0]],
                                                variances=[[1.0, 0.5], [0.3, 2.0]]),
    "poisson": lambda: orvanet.PoissonHMM(init=[0.5, 0.5], pi=PI2, rates=[2.0, 9.0]),
    "categorical": lambda: orvanet.CategoricalHMM(init=[0.5, 0.5], pi=[[0.9, 0.1], [0.2, 0.8]],
                                                  probs=[[0.8, 0.15, 0.05], [0.05, 0.15, 0.8]]),
}
FAMILY_PARAMS = {orvanet.GaussianHMM: ("means_", "variances_"), orvanet.PoissonHMM: ("rates_",),
                 orvanet.CategoricalHMM: ("probs_",)}


def fit_aligned(truth, x, lengths):
    """A fit from 2 starts, its states relabelled (by the permutation that
    fits the truth best: the labels are arbitrary) and its parameters as a
    dict of arrays."""
    fitted = type(truth)(truth.n_states, n_init=2, seed=3).fit(x, lengths)
    names = FAMILY_PARAMS[type(truth)]
    perm = list(min(itertools.permutations(range(truth.n_states)), key=lambda p: sum(
        np.abs(getattr(fitted, a)[list(p)] - getattr(truth, a)).sum() for a in names)))
    found = {a: getattr(fitted, a)[perm] for a in names}
    found["pi_"] = fitted.pi_[perm][:, perm]
    return fitted, found


@pytest.mark.parametrize("name", list(TRUE))
def test_fits_recover_simulated_parameters_within_sampling_error(name):
    """The sampling error is measured: the spread of the fits of replicate
    samples. The fit of one more sample lies within 4 of those standard
    deviations of the truth, and the replicates' mean within 4 standard
    errors of it."""
    truth = TRUE[name]()
    lengths = [8000, 7000, 5000]

    def sample(seed):
        return np.concatenate([truth.sample(m, seed=seed * 10 + s)[0]
                               for s, m in enumerate(lengths)])

    replicates = 10
    fits = [fit_aligned(truth, sample(1 + r), lengths)[1] for r in range(replicates)]
    fitted, found = fit_aligned(truth, sample(0), lengths)
    assert fitted.converged_ and 1 <= fitted.n_iter_ <= 200
    assert fitted.loglik_ == fitted.loglik_history_[-1]
    assert len(fitted.loglik_history_) == fitted.n_iter_ + 1
    for attribute in found:
        expected = np.asarray(getattr(truth, attribute))
        values = np.array([f[attribute] for f in fits])
        sd = values.std(axis=0, ddof=1)
        assert np.all(np.abs(found[attribute] - expected) <= 4 * sd), \
            (attribute, found[attribute], expected, sd)
        assert np.all(np.abs(values.mean(axis=0) - expected) <= 4 * sd / np.sqrt(replicates)), \
            (attribute, values.mean(axis=0), expected, sd)


@pytest.mark.parametrize("name", list(TRUE))
def test_em_never_decreases_the_log_likelihood(name):
    truth = TRUE[name]()
    for seed in range(3):
        x, _ = truth.sample(3000, seed=seed)
        fitted = type(truth)(truth.n_states, n_init=3, n_iter=150, tol=0.0, seed=seed).fit(x)
        history = fitted.loglik_history_
        # Once EM has converged its steps are rounding noise of the sum of n
        # logarithms, far below this slack; any real decrease is far above.
        slack = 1e-12 * abs(history[-1])
        assert np.all(np.diff(history) >= -slack), np.diff(history).min()
        assert history[-1] > history[0]


FIT_CASES = [
    # (id, family, K, dim, x maker, lengths, n_init)
    ("gaussian", _em.GAUSSIAN, 3, 1, lambda: TRUE["gaussian"]().sample(900, seed=1)[0],
     [300, 1, 599], 3),
    ("gaussian 2-D", _em.GAUSSIAN, 2, 2, lambda: TRUE["gaussian 2-D"]().sample(700, seed=2)[0],
     [350, 350], 2),
    ("poisson", _em.POISSON, 2, 1, lambda: TRUE["poisson"]().sample(800, seed=3)[0], None, 3),
    ("categorical", _em.CATEGORICAL, 2, 3, lambda: TRUE["categorical"]().sample(800, seed=4)[0],
     [100, 200, 500], 4),
]


@pytest.mark.parametrize("case", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_the_pieces_driven_from_python_give_orvanet_fits_bits(case):
    _, family, k, dim, make_x, lengths, n_init = case
    x = make_x()
    options = dict(n_init=n_init, n_iter=40, tol=1e-7, seed=12345)
    whole, history, converged = _em.fit(family, k, dim, x, lengths, **options)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for estep_map in (map, pool.map):  # the E-steps here, or spread out
            pieces, p_history, p_converged = _em.fit_in_pieces(family, k, dim, x, lengths,
                                                               estep_map=estep_map, **options)
            for field in ("init", "pi", "params"):
                assert_same_bits(getattr(pieces, field), getattr(whole, field), field)
            assert_same_bits(p_history, history, "history")
            assert p_converged == converged


def test_the_classes_fit_through_orvanet_fit():
    x = TRUE["poisson"]().sample(500, seed=9)[0]
    model = orvanet.PoissonHMM(2, n_init=2, seed=4, n_iter=30).fit(x)
    whole, history, converged = _em.fit(_em.POISSON, 2, 1, x, None, n_init=2, n_iter=30,
                                        tol=1e-8, seed=4)
    assert_same_bits(model.rates_, whole.params, "rates_")
    assert_same_bits(model.pi_, whole.pi, "pi_")
    assert_same_bits(model.loglik_history_, history, "loglik_history_")
    assert model.converged_ == converged


@pytest.mark.parametrize("name", list(TRUE))
def test_methods_agree(name):
    model = TRUE[name]()
    x, states = model.sample(600, seed=21)
    again, states_again = model.sample(600, seed=21)
    assert_same_bits(np.asarray(again, float), np.asarray(x, float), "sample x")
    assert np.array_equal(states, states_again)
    assert not np.array_equal(model.sample(600, seed=22)[1], states)
    assert states.shape == (600,) and np.asarray(x).shape[0] == 600

    emis = model.emission_likelihoods(x)
    logp = model.emission_likelihoods(x, log=True)
    assert emis.shape == (600, model.n_states)
    np.testing.assert_allclose(emis, np.exp(logp), rtol=1e-13)

    lengths = [200, 400]
    results = model.smooth(x, lengths)
    assert isinstance(results, list) and len(results) == 2
    one = model.smooth(x[:200])
    assert_same_bits(results[0].smoothed, one.smoothed, "first sequence smoothed")
    # The scaled rows give the smoothing of the unscaled likelihoods.
    plain = orvanet.smooth(emis[:200], model.init_, model.pi_)
    np.testing.assert_allclose(one.smoothed, plain.smoothed, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(np.log(one.normalisers) + one.offsets, np.log(plain.normalisers),
                               rtol=1e-12)
    assert_same_bits(one.loglik, model.score(x[:200]), "smooth().loglik is score()")
    total = 0.0
    for r in results:
        total = total + r.loglik
    assert_same_bits(model.score(x, lengths), total, "score over sequences")

    viterbi = model.predict(x, lengths)
    posterior = model.predict(x, lengths, method="posterior")
    assert viterbi.shape == posterior.shape == (600,)
    assert np.array_equal(posterior[:200], np.argmax(results[0].smoothed, axis=1))
    # Well-separated states: both decodings find most of the true states.
    assert (viterbi == states).mean() > 0.85 and (posterior == states).mean() > 0.85


def test_a_fitted_models_score_is_its_loglik():
    x = TRUE["gaussian"]().sample(2000, seed=8)[0]
    model = orvanet.GaussianHMM(3, seed=1).fit(x)
    assert model.score(x) == pytest.approx(model.loglik_, rel=1e-13)
    assert model.means_.shape == model.variances_.shape == (3,)
    assert np.all(np.diff(model.means_) > 0)  # states in ascending order of mean


def test_sample_shapes_and_types():
    x, states = TRUE["gaussian 2-D"]().sample(5, seed=1)
    assert x.shape == (5, 2) and x.dtype == np.float64
    x, _ = TRUE["gaussian"]().sample(5, seed=1)
    assert x.shape == (5,)
    for name in ("poisson", "categorical"):
        x, states = TRUE[name]().sample(50, seed=1)
        assert x.dtype == np.int64 and x.shape == (50,) and states.dtype == np.intp
    assert TRUE["categorical"]().sample(200, seed=2)[0].max() <= 2


def test_a_model_refits_on_data_of_another_shape():
    model = orvanet.GaussianHMM(2, seed=0)
    model.fit(TRUE["gaussian 2-D"]().sample(400, seed=1)[0])
    assert model.means_.shape == (2, 2)
    model.fit(TRUE["poisson"]().sample(400, seed=1)[0].astype(float))
    assert model.means_.shape == (2,)
    symbols = orvanet.CategoricalHMM(2, seed=0).fit([0, 1, 2, 1, 0, 2, 2, 1])
    assert symbols.probs_.shape == (2, 3)
    assert symbols.fit([0, 1, 4, 1, 0]).probs_.shape == (2, 5)  # n_symbols re-inferred
    fixed = orvanet.CategoricalHMM(2, n_symbols=6, seed=0).fit([0, 1, 1, 0, 2])
    assert fixed.probs_.shape == (2, 6) and np.all(fixed.probs_[:, 3:] == 0)


def _bad_fit(cls, x, **kw):
    return lambda: cls(2, **kw).fit(x)


G = orvanet.GaussianHMM
KNOWN = dict(init=[0.5, 0.5], pi=PI2)
ERRORS = [
    # (id, call, exception, message pattern)
    ("n_states float", lambda: G(2.0), TypeError, r"^n_states: found 2.0; expected None or an integer"),
    ("n_states 0", lambda: G(0), ValueError, r"^n_states: found 0; expected an integer from 1"),
    ("n_states missing", lambda: G(), TypeError, r"^n_states: not given"),
    ("n_init 0", lambda: G(2, n_init=0), ValueError, r"^n_init: found 0"),
    ("n_iter negative", lambda: G(2, n_iter=-1), ValueError, r"^n_iter: found -1"),
    ("tol negative", lambda: G(2, tol=-1e-3), ValueError, r"^tol: found -0.001; expected a finite number >= 0"),
    ("tol string", lambda: G(2, tol="small"), TypeError, r"^tol: found 'small'"),
    ("seed negative", lambda: G(2, seed=-1), ValueError, r"^seed: found -1; expected an integer from 0 to 2\*\*64 - 1"),
    ("seed float", lambda: G(2, seed=1.5), TypeError, r"^seed: found 1.5"),
    ("var_floor 0", lambda: G(2, var_floor=0.0), ValueError, r"^var_floor: found 0.0"),
    ("some parameters only", lambda: G(means=[0.0, 1.0], variances=[1.0, 1.0]), ValueError,
     r"^init, pi: not given; a model built from known parameters needs all of init, pi, means, variances"),
    ("variances not positive", lambda: G(means=[0.0, 1.0], variances=[1.0, 0.0], **KNOWN), ValueError,
     r"^variances\[1\]: found 0.0; expected positive values"),
    ("variances shape", lambda: G(means=[0.0, 1.0], variances=[1.0, 1.0, 1.0], **KNOWN), ValueError,
     r"^variances: found shape \(3,\); expected \(2,\)"),
    ("means NaN", lambda: G(means=[0.0, np.nan], variances=[1.0, 1.0], **KNOWN), ValueError,
     r"^means\[1\]: found NaN"),
    ("n_states disagrees", lambda: G(3, means=[0.0, 1.0], variances=[1.0, 1.0], **KNOWN), ValueError,
     r"^n_states: found 3, which disagrees with the parameters given, which have K = 2"),
    ("pi shape", lambda: orvanet.PoissonHMM(init=[0.5, 0.5], pi=np.eye(3), rates=[1.0, 2.0]),
     ValueError, r"^pi: found shape \(3, 3\), which disagrees with the parameters given"),
    ("rates negative", lambda: orvanet.PoissonHMM(rates=[1.0, -2.0], **KNOWN), ValueError,
     r"^rates\[1\]: found a negative value"),
    ("probs vs n_symbols", lambda: orvanet.CategoricalHMM(n_symbols=4, probs=[[0.5, 0.5], [0.5, 0.5]],
                                                          **KNOWN),
     ValueError, r"^n_symbols: found 4, which disagrees with probs, which has M = 2 symbols"),
    ("no parameters yet", lambda: G(2).score([1.0, 2.0]), ValueError,
     r"^GaussianHMM: the model has no parameters yet; call fit\(x\) first"),
    ("x 3-D", _bad_fit(G, np.ones((4, 2, 2))), ValueError, r"^x: found a 3-D array"),
    ("x strings", _bad_fit(G, ["a", "b", "c"]), TypeError, r"^x: found dtype <U1"),
    ("x NaN", _bad_fit(G, [1.0, 2.0, np.nan, 4.0]), ValueError, r"^x\[2\]: found nan; expected finite values"),
    ("x 2-D inf", _bad_fit(G, [[1.0, 2.0], [3.0, np.inf], [0.0, 0.0]]), ValueError,
     r"^x\[1, 1\]: found inf; expected finite values"),
    ("x too short", _bad_fit(G, [1.0]), ValueError, r"^x: found 1 observations; expected at least n_states = 2"),
    ("count not an integer", _bad_fit(orvanet.PoissonHMM, [1, 2, 2.5, 3]), ValueError,
     r"^x\[2\]: found 2.5; expected a non-negative integer count"),
    ("count negative", _bad_fit(orvanet.PoissonHMM, [1, -2, 2, 3]), ValueError,
     r"^x\[1\]: found -2.0; expected a non-negative integer count"),
    ("symbol negative", _bad_fit(orvanet.CategoricalHMM, [0, 1, -1, 1]), ValueError,
     r"^x\[2\]: found -1.0; expected a symbol, an integer >= 0"),
    ("symbol beyond n_symbols", _bad_fit(orvanet.CategoricalHMM, [0, 1, 3, 1], n_symbols=3), ValueError,
     r"^x\[2\]: found 3.0; expected a symbol 0 .. 2 \(the model has 3 symbols\)"),
    ("lengths do not add up", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[2, 3]), ValueError,
     r"^lengths: found lengths summing to 5; expected the number of observations in x, 4"),
    ("lengths zero", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[4, 0]), ValueError,
     r"^lengths\[1\]: found 0; expected an integer from 1"),
    ("lengths float", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[1.5, 2.5]), TypeError,
     r"^lengths: found non-integer values"),
    ("predict method", lambda: TRUE["poisson"]().predict([1, 2], method="map"), ValueError,
     r"^method: found 'map'; expected 'viterbi' or 'posterior'"),
    ("predict 2-D on 1-D", lambda: TRUE["gaussian"]().predict(np.ones((3, 2))), ValueError,
     r"^x: found shape \(3, 2\), 2 dimensions; the model has d = 1"),
    ("predict 1-D on 2-D", lambda: TRUE["gaussian 2-D"]().predict(np.ones(3)), ValueError,
     r"^x: found a 1-D array; the model has d = 2 dimensions: expected shape \(n, 2\)"),
    ("predict: count position in a later sequence", lambda: TRUE["poisson"]().predict(
        [1, 2, 3, 4, 0.5], lengths=[2, 3]), ValueError, r"^x\[4\]: found 0.5"),
    ("sample n 0", lambda: TRUE["poisson"]().sample(0), ValueError, r"^n: found 0"),
    ("spread too large", _bad_fit(G, [-1e308, 1e308, 0.0]), ValueError,
     r"^x: the data's spread is too large: the standard deviation of the observations"),
    ("impossible observation", lambda: orvanet.PoissonHMM(rates=[0.0, 0.0], **KNOWN).score([0, 1]),
     orvanet.ZeroNormaliserError, r"^x\[1\]: found 1.0, which is impossible or too unlikely under "
     r"every state that the chain can be in there"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_bad_arguments_are_refused_by_name(case):
    _, call, exc, pattern = case
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exc, match=pattern):
            call()


def test_known_parameters_that_do_not_sum_to_one_warn():
    with pytest.warns(orvanet.ProbabilityWarning, match=r"^pi: row 0 sums to 1.1") as record:
        orvanet.PoissonHMM(init=[0.5, 0.5], pi=[[1.0, 0.1], [0.5, 0.5]], rates=[1.0, 2.0])
    assert record[0].filename == __file__
    with pytest.warns(orvanet.ProbabilityWarning, match=r"^probs: row 1 sums to 0.9") as record:
        orvanet.CategoricalHMM(init=[0.5, 0.5], pi=PI2, probs=[[0.5, 0.5], [0.5, 0.4]])
    assert record[0].filename == __file__
