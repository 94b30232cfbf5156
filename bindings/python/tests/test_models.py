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
from conftest import known, assert_same_bits
from orvanet import _em

PI3 = [[0.90, 0.05, 0.05], [0.10, 0.85, 0.05], [0.05, 0.15, 0.80]]
PI2 = [[0.95, 0.05], [0.10, 0.90]]
TRUE = {
    "gaussian": lambda: known(orvanet.GaussianHMM, startprob_=[0.5, 0.3, 0.2], transmat_=PI3, means_=[-2.0, 0.5, 3.0],
                                            covars_=[0.5, 1.0, 0.25]),
    "gaussian 2-D": lambda: known(orvanet.GaussianHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                                                means_=[[0.0, 5.0], [2.0, -1.0]],
                                                covars_=[[1.0, 0.5], [0.3, 2.0]]),
    "poisson": lambda: known(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=PI2, lambdas_=[2.0, 9.0]),
    "categorical": lambda: known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=[[0.9, 0.1], [0.2, 0.8]],
                                                  emissionprob_=[[0.8, 0.15, 0.05], [0.05, 0.15, 0.8]]),
}
FAMILY_PARAMS = {orvanet.GaussianHMM: ("means_", "covars_"), orvanet.PoissonHMM: ("lambdas_",),
                 orvanet.CategoricalHMM: ("emissionprob_",)}


def fit_aligned(truth, x, lengths):
    """A fit from 2 starts, its states relabelled (by the permutation that
    fits the truth best: the labels are arbitrary) and its parameters as a
    dict of arrays."""
    fitted = type(truth)(truth.n_components, n_init=2, random_state=3).fit(x, lengths)
    names = FAMILY_PARAMS[type(truth)]
    perm = list(min(itertools.permutations(range(truth.n_components)), key=lambda p: sum(
        np.abs(getattr(fitted, a)[list(p)] - getattr(truth, a)).sum() for a in names)))
    found = {a: getattr(fitted, a)[perm] for a in names}
    found["transmat_"] = fitted.transmat_[perm][:, perm]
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
        return np.concatenate([truth.sample(m, random_state=seed * 10 + s)[0]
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
        x, _ = truth.sample(3000, random_state=seed)
        fitted = type(truth)(truth.n_components, n_init=3, n_iter=150, tol=0.0, random_state=seed).fit(x)
        history = fitted.loglik_history_
        # Once EM has converged its steps are rounding noise of the sum of n
        # logarithms, far below this slack; any real decrease is far above.
        slack = 1e-12 * abs(history[-1])
        assert np.all(np.diff(history) >= -slack), np.diff(history).min()
        assert history[-1] > history[0]


FIT_CASES = [
    # (id, family, K, dim, x maker, lengths, n_init)
    ("gaussian", _em.GAUSSIAN, 3, 1, lambda: TRUE["gaussian"]().sample(900, random_state=1)[0],
     [300, 1, 599], 3),
    ("gaussian 2-D", _em.GAUSSIAN, 2, 2, lambda: TRUE["gaussian 2-D"]().sample(700, random_state=2)[0],
     [350, 350], 2),
    ("poisson", _em.POISSON, 2, 1, lambda: TRUE["poisson"]().sample(800, random_state=3)[0], None, 3),
    ("categorical", _em.CATEGORICAL, 2, 3, lambda: TRUE["categorical"]().sample(800, random_state=4)[0],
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
    x = TRUE["poisson"]().sample(500, random_state=9)[0]
    model = orvanet.PoissonHMM(2, n_init=2, random_state=4, n_iter=30).fit(x)
    whole, history, converged = _em.fit(_em.POISSON, 2, 1, x, None, n_init=2, n_iter=30,
                                        tol=1e-8, seed=4)
    assert_same_bits(model.lambdas_.ravel(), whole.params, "lambdas_")
    assert_same_bits(model.transmat_, whole.pi, "transmat_")
    assert_same_bits(model.loglik_history_, history, "loglik_history_")
    assert model.converged_ == converged


@pytest.mark.parametrize("name", list(TRUE))
def test_methods_agree(name):
    model = TRUE[name]()
    x, states = model.sample(600, random_state=21)
    again, states_again = model.sample(600, random_state=21)
    assert_same_bits(np.asarray(again, float), np.asarray(x, float), "sample x")
    assert np.array_equal(states, states_again)
    assert not np.array_equal(model.sample(600, random_state=22)[1], states)
    assert states.shape == (600,) and np.asarray(x).shape[0] == 600

    emis = model.emission_likelihoods(x)
    logp = model.emission_likelihoods(x, log=True)
    assert emis.shape == (600, model.n_components)
    np.testing.assert_allclose(emis, np.exp(logp), rtol=1e-13)

    lengths = [200, 400]
    results = model.smooth(x, lengths)
    assert isinstance(results, list) and len(results) == 2
    one = model.smooth(x[:200])
    assert_same_bits(results[0].smoothed, one.smoothed, "first sequence smoothed")
    # The scaled rows give the smoothing of the unscaled likelihoods.
    plain = orvanet.smooth(emis[:200], model.startprob_, model.transmat_)
    np.testing.assert_allclose(one.smoothed, plain.smoothed, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(np.log(one.normalisers) + one.offsets, np.log(plain.normalisers),
                               rtol=1e-12)
    assert_same_bits(one.loglik, model.score(x[:200]), "smooth().loglik is score()")
    total = 0.0
    for r in results:
        total = total + r.loglik
    assert_same_bits(model.score(x, lengths), total, "score over sequences")

    viterbi = model.predict(x, lengths)
    posterior = model.predict(x, lengths, algorithm="map")
    assert viterbi.shape == posterior.shape == (600,)
    assert np.array_equal(posterior[:200], np.argmax(results[0].smoothed, axis=1))
    # Well-separated states: both decodings find most of the true states.
    assert (viterbi == states).mean() > 0.85 and (posterior == states).mean() > 0.85


def test_a_fitted_models_score_is_its_loglik():
    x = TRUE["gaussian"]().sample(2000, random_state=8)[0]
    model = orvanet.GaussianHMM(3, random_state=1).fit(x)
    assert model.score(x) == pytest.approx(model.loglik_, rel=1e-13)
    assert model.means_.shape == model.covars_.shape == (3, 1) and model.n_features_in_ == 1
    assert np.all(np.diff(model.means_[:, 0]) > 0)  # states in ascending order of mean


def test_sample_shapes_and_types():
    x, states = TRUE["gaussian 2-D"]().sample(5, random_state=1)
    assert x.shape == (5, 2) and x.dtype == np.float64
    x, _ = TRUE["gaussian"]().sample(5, random_state=1)
    assert x.shape == (5, 1)
    for name in ("poisson", "categorical"):
        x, states = TRUE[name]().sample(50, random_state=1)
        assert x.dtype == np.int64 and x.shape == (50, 1) and states.dtype == np.intp
    assert TRUE["categorical"]().sample(200, random_state=2)[0].max() <= 2


def test_a_model_refits_on_data_of_another_shape():
    model = orvanet.GaussianHMM(2, random_state=0)
    model.fit(TRUE["gaussian 2-D"]().sample(400, random_state=1)[0])
    assert model.means_.shape == (2, 2)
    model.fit(TRUE["poisson"]().sample(400, random_state=1)[0].astype(float))
    assert model.means_.shape == (2, 1)
    symbols = orvanet.CategoricalHMM(2, random_state=0).fit([0, 1, 2, 1, 0, 2, 2, 1])
    assert symbols.emissionprob_.shape == (2, 3)
    assert symbols.fit([0, 1, 4, 1, 0]).emissionprob_.shape == (2, 5)  # n_features re-inferred
    fixed = orvanet.CategoricalHMM(2, n_features=6, random_state=0).fit([0, 1, 1, 0, 2])
    assert fixed.emissionprob_.shape == (2, 6) and np.all(fixed.emissionprob_[:, 3:] == 0)


def _bad_fit(cls, x, **kw):
    return lambda: cls(2, **kw).fit(x)


def _set(cls, **params):
    """A call that builds a model and sets its parameters (the setters check)."""
    return lambda: known(cls, **params)


def _use(cls, **params):
    """A call that builds a model from known parameters and scores with it
    (the parameters are checked together when used)."""
    return lambda: known(cls, **params).score(np.zeros((2, 1)))


G = orvanet.GaussianHMM
KNOWN = dict(startprob_=[0.5, 0.5], transmat_=PI2)
ERRORS = [
    # (id, call, exception, message pattern)
    ("n_components float", lambda: G(2.0), TypeError,
     r"^n_components: found 2.0; expected None or an integer"),
    ("n_components 0", lambda: G(0), ValueError, r"^n_components: found 0; expected an integer from 1"),
    ("n_components missing", lambda: G().fit([1.0, 2.0]), TypeError, r"^n_components: not set"),
    ("covariance_type unknown", lambda: G(2, "ful"), ValueError,
     r"^covariance_type: found 'ful'; expected one of 'diag', 'full', 'tied', 'spherical'"),
    ("n_init 0", lambda: G(2, n_init=0), ValueError, r"^n_init: found 0"),
    ("n_iter negative", lambda: G(2, n_iter=-1), ValueError, r"^n_iter: found -1"),
    ("tol negative", lambda: G(2, tol=-1e-3), ValueError, r"^tol: found -0.001; expected a finite number >= 0"),
    ("tol string", lambda: G(2, tol="small"), TypeError, r"^tol: found 'small'"),
    ("random_state negative", lambda: G(2, random_state=-1), ValueError,
     r"^random_state: found -1; expected an integer from 0 to 2\*\*64 - 1"),
    ("random_state float", lambda: G(2, random_state=1.5), TypeError,
     r"^random_state: found 1.5; expected None, an integer from 0 to 2\*\*64 - 1 or a numpy.random.Generator"),
    ("var_floor 0", lambda: G(2, var_floor=0.0), ValueError, r"^var_floor: found 0.0"),
    ("algorithm", lambda: G(2, algorithm="posterior"), ValueError,
     r"^algorithm: found 'posterior'; expected 'viterbi' or 'map'"),
    ("an unknown keyword", lambda: G(2, n_state=3), TypeError,
     r"^GaussianHMM\(\) got an unexpected keyword argument 'n_state'"),
    ("set_params of an unknown name", lambda: G(2).set_params(n_comp=3), ValueError,
     r"^set_params: invalid parameter 'n_comp' for GaussianHMM; valid parameters are n_components, "),
    ("set_params checks", lambda: G(2).set_params(n_components=0), ValueError, r"^n_components: found 0"),
    ("some parameters only", _use(G, means_=[0.0, 1.0], covars_=[1.0, 1.0]), ValueError,
     r"^startprob_, transmat_: not set; a model from known parameters needs all of startprob_, "
     r"transmat_, means_, covars_"),
    ("covars_ not positive", _set(G, covars_=[1.0, 0.0]), ValueError,
     r"^covars_\[1\]: found 0.0; expected positive values"),
    ("covars_ shape", _use(G, means_=[0.0, 1.0], covars_=[1.0, 1.0, 1.0], **KNOWN), ValueError,
     r"^covars_: found shape \(3, 1\); expected \(2, 1\), the shape of means_"),
    ("means_ NaN", _set(G, means_=[0.0, np.nan]), ValueError, r"^means_\[1\]: found NaN"),
    ("n_components disagrees", _use(G, n_components=3, means_=[0.0, 1.0], covars_=[1.0, 1.0], **KNOWN),
     ValueError, r"^n_components: found 3, which disagrees with startprob_, which has K = 2 states"),
    ("transmat_ shape", _use(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=np.eye(3),
                             lambdas_=[1.0, 2.0]),
     ValueError, r"^transmat_: found shape \(3, 3\), which disagrees with startprob_, which has K = 2"),
    ("transmat_ not square", _set(G, transmat_=np.ones((2, 3)) / 3), ValueError,
     r"^transmat_: found shape \(2, 3\); expected a square matrix"),
    ("startprob_ negative", _set(G, startprob_=[1.5, -0.5]), ValueError,
     r"^startprob_\[1\]: found a negative value"),
    ("lambdas_ negative", _set(orvanet.PoissonHMM, lambdas_=[1.0, -2.0]), ValueError,
     r"^lambdas_\[1\]: found a negative value"),
    ("lambdas_ of two columns", _set(orvanet.PoissonHMM, lambdas_=np.ones((2, 2))), ValueError,
     r"^lambdas_: found shape \(2, 2\); expected \(n_components, 1\)"),
    ("emissionprob_ vs n_features", _use(orvanet.CategoricalHMM, n_features=4,
                                         emissionprob_=[[0.5, 0.5], [0.5, 0.5]], **KNOWN),
     ValueError, r"^n_features: found 4, which disagrees with emissionprob_, which has M = 2 symbols"),
    ("no parameters yet", lambda: G(2).score([1.0, 2.0]), ValueError,
     r"^GaussianHMM: the model has no parameters yet; call fit\(X\) first"),
    ("no n_features_in_ yet", lambda: G(2).n_features_in_, AttributeError,
     r"^GaussianHMM has no n_features_in_ before it is fitted"),
    ("X 3-D", _bad_fit(G, np.ones((4, 2, 2))), ValueError, r"^X: found a 3-D array"),
    ("X strings", _bad_fit(G, ["a", "b", "c"]), TypeError, r"^X: found dtype <U1"),
    ("X -inf (NaN is a gap, an infinity bad data)", _bad_fit(G, [1.0, np.nan, -np.inf, 4.0]),
     ValueError, r"^X\[2\]: found -inf; expected finite values \(NaN marks a missing one\)$"),
    ("X 2-D inf", _bad_fit(G, [[1.0, 2.0], [np.nan, np.inf], [0.0, 0.0]]), ValueError,
     r"^X\[1, 1\]: found inf; expected finite values"),
    ("X too short", _bad_fit(G, [1.0]), ValueError,
     r"^X: found 1 observations; expected at least n_components = 2"),
    ("counts of two columns", _bad_fit(orvanet.PoissonHMM, np.ones((4, 2))), ValueError,
     r"^X: found shape \(4, 2\); expected \(n_samples, 1\) or \(n_samples,\): one count per observation"),
    ("symbols of two columns", _bad_fit(orvanet.CategoricalHMM, np.ones((4, 2))), ValueError,
     r"^X: found shape \(4, 2\); expected \(n_samples, 1\) or \(n_samples,\): one symbol per observation"),
    ("count not an integer", _bad_fit(orvanet.PoissonHMM, [1, 2, 2.5, 3]), ValueError,
     r"^X\[2\]: found 2.5; expected a non-negative integer count"),
    ("count negative", _bad_fit(orvanet.PoissonHMM, [1, -2, 2, 3]), ValueError,
     r"^X\[1\]: found -2.0; expected a non-negative integer count"),
    ("symbol negative", _bad_fit(orvanet.CategoricalHMM, [0, 1, -1, 1]), ValueError,
     r"^X\[2\]: found -1.0; expected a symbol, an integer >= 0"),
    ("symbol beyond n_features", _bad_fit(orvanet.CategoricalHMM, [0, 1, 3, 1], n_features=3), ValueError,
     r"^X\[2\]: found 3.0; expected a symbol 0 .. 2 \(the model has 3 symbols\)"),
    ("lengths do not add up", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[2, 3]), ValueError,
     r"^lengths: found lengths summing to 5; expected the number of observations in X, 4"),
    ("lengths zero", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[4, 0]), ValueError,
     r"^lengths\[1\]: found 0; expected an integer from 1"),
    ("lengths float", lambda: G(2).fit([1.0, 2.0, 3.0, 4.0], lengths=[1.5, 2.5]), TypeError,
     r"^lengths: found non-integer values"),
    ("lengths with a list of sequences", lambda: G(2).fit([np.ones(3), np.ones(2)], lengths=[3, 2]),
     ValueError, r"^lengths: given with X a list of sequences"),
    ("an empty sequence in a list", lambda: G(2).fit([np.ones(3), np.ones(0)]), ValueError,
     r"^X\[1\]: found an empty sequence"),
    ("sequences of different widths", lambda: G(2).fit([np.ones((3, 2)), np.ones((3, 1))]), ValueError,
     r"^X\[1\]: found 1 features; X\[0\] has 2"),
    ("decode algorithm", lambda: TRUE["poisson"]().decode([1, 2], algorithm="posterior"), ValueError,
     r"^algorithm: found 'posterior'; expected 'viterbi' or 'map'"),
    ("predict 2-D on 1-D", lambda: TRUE["gaussian"]().predict(np.ones((3, 2))), ValueError,
     r"^X: found shape \(3, 2\), 2 features; the model has n_features_in_ = 1"),
    ("predict 1-D on 2-D", lambda: TRUE["gaussian 2-D"]().predict(np.ones(3)), ValueError,
     r"^X: found a 1-D array; the model has n_features_in_ = 2: expected shape \(n_samples, 2\)"),
    ("predict: count position in a later sequence", lambda: TRUE["poisson"]().predict(
        [1, 2, 3, 4, 0.5], lengths=[2, 3]), ValueError, r"^X\[4\]: found 0.5"),
    ("sample n_samples 0", lambda: TRUE["poisson"]().sample(0), ValueError, r"^n_samples: found 0"),
    ("spread too large", _bad_fit(G, [-1e308, 1e308, 0.0]), ValueError,
     r"^X: the data's spread is too large: the standard deviation of the observations"),
    ("impossible observation", lambda: known(orvanet.PoissonHMM, lambdas_=[0.0, 0.0], **KNOWN).score([0, 1]),
     orvanet.ZeroNormaliserError, r"^X\[1\]: found 1.0, which is impossible or too unlikely under "
     r"every state that the chain can be in there"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_bad_arguments_are_refused_by_name(case):
    _, call, exc, pattern = case
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exc, match=pattern):
            call()


def test_known_parameters_that_do_not_sum_to_one_warn_where_they_are_set():
    model = orvanet.PoissonHMM()
    with pytest.warns(orvanet.ProbabilityWarning, match=r"^transmat_: row 0 sums to 1.1") as record:
        model.transmat_ = [[1.0, 0.1], [0.5, 0.5]]
    assert record[0].filename == __file__
    with pytest.warns(orvanet.ProbabilityWarning, match=r"^init: sums to 0.9") as record:
        model.startprob_ = [0.5, 0.4]
    assert record[0].filename == __file__
    symbols = orvanet.CategoricalHMM()
    with pytest.warns(orvanet.ProbabilityWarning, match=r"^emissionprob_: row 1 sums to 0.9") as record:
        symbols.emissionprob_ = [[0.5, 0.5], [0.5, 0.4]]
    assert record[0].filename == __file__
