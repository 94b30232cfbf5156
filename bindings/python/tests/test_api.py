"""The conventions of hmmlearn and scikit-learn: every name of the first
release still works with a DeprecationWarning naming the new one; the
methods' shapes and their agreement with one another; a list of sequences
is lengths; random_state; aic and bic; the estimator protocol with
scikit-learn itself (clone, Pipeline, GridSearchCV), skipped without it."""
import copy
import math
import warnings

import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits, known

PI2 = [[0.9, 0.1], [0.2, 0.8]]
TRUE = {
    "gaussian": lambda: known(orvanet.GaussianHMM, startprob_=[0.6, 0.4], transmat_=PI2,
                              means_=[[-1.0], [2.0]], covars_=[[0.5], [1.0]]),
    "gaussian 2-D": lambda: known(orvanet.GaussianHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                                  means_=[[0.0, 5.0], [2.0, -1.0]],
                                  covars_=[[1.0, 0.5], [0.3, 2.0]]),
    "poisson": lambda: known(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                             lambdas_=[[2.0], [9.0]]),
    "categorical": lambda: known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                                 emissionprob_=[[0.8, 0.15, 0.05], [0.05, 0.15, 0.8]]),
}
# The free parameters: K - 1 + K (K - 1) + the family's.
FREE = {"gaussian": 1 + 2 + 2 * 2 * 1, "gaussian 2-D": 1 + 2 + 2 * 2 * 2, "poisson": 1 + 2 + 2,
        "categorical": 1 + 2 + 2 * 2}
LENGTHS = [120, 1, 79]


def _fitted(name):
    truth = TRUE[name]()
    X, _ = truth.sample(400, random_state=3)
    return type(truth)(2, random_state=1).fit(X), X


@pytest.mark.parametrize("name", list(TRUE))
def test_the_methods_agree_and_have_hmmlearns_shapes(name):
    model = TRUE[name]()
    X, states = model.sample(200, random_state=7)
    width = 2 if name == "gaussian 2-D" else 1
    assert X.shape == (200, width) and states.shape == (200,) and model.n_features_in_ == width
    log_prob, posteriors = model.score_samples(X, LENGTHS)
    assert posteriors.shape == (200, 2)
    assert_same_bits(log_prob, model.score(X, LENGTHS), "score_samples' log_prob is score")
    assert_same_bits(posteriors, model.predict_proba(X, LENGTHS), "predict_proba")
    smoothed = np.concatenate([r.smoothed for r in model.smooth(X, LENGTHS)])
    assert_same_bits(posteriors, smoothed, "posteriors are the smoothed probabilities")

    # decode's log_prob is log P(X, states), here recomputed in numpy.
    logp = model.emission_likelihoods(X, log=True)
    starts = np.cumsum([0] + LENGTHS)
    for algorithm in ("viterbi", "map"):
        log_prob, path = model.decode(X, LENGTHS, algorithm=algorithm)
        assert path.shape == (200,)
        assert np.array_equal(path, model.predict(X, LENGTHS, algorithm=algorithm))
        expected = 0.0
        for s, e in zip(starts[:-1], starts[1:]):
            p = path[s:e]
            expected += math.log(model.startprob_[p[0]]) + logp[s:e][np.arange(e - s), p].sum() + \
                np.log(model.transmat_[p[:-1], p[1:]]).sum()
        assert log_prob == pytest.approx(expected, rel=1e-12), algorithm
        if algorithm == "map":
            assert np.array_equal(path, np.argmax(posteriors, axis=1))
            assert log_prob <= model.decode(X, LENGTHS)[0]  # the Viterbi path is the most probable
    assert np.array_equal(model.predict(X), model.decode(X)[1])

    # aic and bic, with the free parameters counted by hand.
    p, n, score = FREE[name], 200, model.score(X)
    assert model.aic(X) == pytest.approx(-2 * score + 2 * p, rel=1e-14)
    assert model.bic(X) == pytest.approx(-2 * score + p * math.log(n), rel=1e-14)


@pytest.mark.parametrize("name", list(TRUE))
def test_a_list_of_sequences_is_lengths_and_1d_x_is_one_feature(name):
    model = TRUE[name]()
    X, _ = model.sample(200, random_state=11)
    pieces = np.split(X, np.cumsum(LENGTHS)[:-1])
    fit_end_to_end = type(model)(2, random_state=4).fit(X, LENGTHS)
    fit_list = type(model)(2, random_state=4).fit(pieces)
    for attribute in ("startprob_", "transmat_") + model._emission:
        assert_same_bits(getattr(fit_list, attribute), getattr(fit_end_to_end, attribute), attribute)
    for method in ("predict", "predict_proba", "score", "pseudo_residuals", "aic", "bic"):
        assert_same_bits(np.asarray(getattr(model, method)(pieces), float),
                         np.asarray(getattr(model, method)(X, LENGTHS), float), method)
    assert len(model.smooth(pieces)) == 3
    if X.shape[1] == 1:  # (n, 1) and (n,) are the same data
        assert_same_bits(model.predict_proba(X.ravel()), model.predict_proba(X), "1-D X")
        assert_same_bits(type(model)(2, random_state=4).fit(X.ravel()).transmat_,
                         type(model)(2, random_state=4).fit(X).transmat_, "1-D fit")


def test_random_state_an_integer_is_the_seed_and_a_generator_gives_one_draw():
    X, _ = TRUE["gaussian"]().sample(300, random_state=2)
    by_int = orvanet.GaussianHMM(2, n_init=3, random_state=12345).fit(X)
    with pytest.warns(DeprecationWarning):
        by_seed = orvanet.GaussianHMM(2, n_init=3, seed=12345).fit(X)
    assert_same_bits(by_int.transmat_, by_seed.transmat_, "random_state=int is seed=int")
    generator = np.random.default_rng(5)
    drawn = int(copy.deepcopy(generator).integers(0, 2**64, dtype=np.uint64))
    by_generator = orvanet.GaussianHMM(2, n_init=3, random_state=generator).fit(X)
    by_draw = orvanet.GaussianHMM(2, n_init=3, random_state=drawn).fit(X)
    assert_same_bits(by_generator.means_, by_draw.means_, "Generator: one draw of a seed")
    # sample: None takes the model's random_state; an argument overrides it.
    model = TRUE["poisson"]()
    model.random_state = 9
    assert np.array_equal(model.sample(50)[0], model.sample(50, random_state=9)[0])
    assert np.array_equal(model.sample(50, random_state=np.random.default_rng(1))[0],
                          model.sample(50, random_state=int(np.random.default_rng(1).integers(
                              0, 2**64, dtype=np.uint64)))[0])


def _old(name):
    return TRUE[name]()


# (old use, the new name the warning must give, the new use whose result the old one gives)
DEPRECATED = [
    ("n_states=", lambda: orvanet.GaussianHMM(n_states=3), "n_components=",
     lambda m: m.n_components == 3),
    ("seed=", lambda: orvanet.PoissonHMM(2, seed=4), "random_state=", lambda m: m.random_state == 4),
    ("n_symbols=", lambda: orvanet.CategoricalHMM(2, n_symbols=5), "n_features=",
     lambda m: m.n_features == 5),
    ("GaussianHMM(init=, pi=, means=, variances=)",
     lambda: orvanet.GaussianHMM(init=[0.5, 0.5], pi=PI2, means=[0.0, 1.0], variances=[1.0, 2.0]),
     "the attribute startprob_", lambda m: m.covars_.tolist() == [[1.0], [2.0]]
     and m.n_components == 2),
    ("PoissonHMM(rates=)", lambda: orvanet.PoissonHMM(init=[0.5, 0.5], pi=PI2, rates=[1.0, 3.0]),
     "the attribute lambdas_", lambda m: m.lambdas_.tolist() == [[1.0], [3.0]]),
    ("CategoricalHMM(probs=)",
     lambda: orvanet.CategoricalHMM(init=[1.0], pi=[[1.0]], probs=[[0.5, 0.5]]),
     "the attribute emissionprob_", lambda m: m.emissionprob_.tolist() == [[0.5, 0.5]]),
    ("init_", lambda: _old("gaussian").init_, "startprob_",
     lambda v: v is not None and v.tolist() == [0.6, 0.4]),
    ("pi_", lambda: _old("gaussian").pi_, "transmat_", lambda v: v.tolist() == PI2),
    ("variances_", lambda: _old("gaussian").variances_, "covars_",
     lambda v: v.tolist() == [[0.5], [1.0]]),
    ("rates_", lambda: _old("poisson").rates_, "lambdas_", lambda v: v.tolist() == [[2.0], [9.0]]),
    ("probs_", lambda: _old("categorical").probs_, "emissionprob_", lambda v: v.shape == (2, 3)),
    ("n_states", lambda: _old("gaussian").n_states, "n_components", lambda v: v == 2),
    ("seed", lambda: orvanet.GaussianHMM(2, random_state=8).seed, "random_state", lambda v: v == 8),
    ("n_symbols", lambda: orvanet.CategoricalHMM(2, 4).n_symbols, "n_features", lambda v: v == 4),
    ("setting pi_", lambda: setattr(_old("poisson"), "pi_", PI2), "transmat_", lambda v: True),
    ("set_params(n_states=)", lambda: orvanet.GaussianHMM(2).set_params(n_states=4),
     "set_params(n_components=", lambda m: m.n_components == 4),
    ("fit(x=)", lambda: orvanet.PoissonHMM(2, random_state=1).fit(x=[1, 5, 2, 8, 1]), "fit(X=",
     lambda m: m.lambdas_ is not None),
    ("score(x=)", lambda: _old("poisson").score(x=[1, 2]), "score(X=",
     lambda v: v == _old("poisson").score([1, 2])),
    ("predict(method='posterior')", lambda: _old("poisson").predict([1, 9, 9], method="posterior"),
     "predict(algorithm=", lambda v: v.tolist() == _old("poisson").predict([1, 9, 9], algorithm="map")
     .tolist()),
    ("smooth(x=)", lambda: _old("poisson").smooth(x=[1, 2]).loglik, "smooth(X=",
     lambda v: v == _old("poisson").score([1, 2])),
    ("emission_likelihoods(x=)", lambda: _old("poisson").emission_likelihoods(x=[1]),
     "emission_likelihoods(X=", lambda v: v.shape == (1, 2)),
    ("sample(n=, seed=)", lambda: _old("poisson").sample(n=4, seed=3)[0], "sample(",
     lambda v: v.tolist() == _old("poisson").sample(n_samples=4, random_state=3)[0].tolist()),
]


@pytest.mark.parametrize("case", DEPRECATED, ids=[c[0] for c in DEPRECATED])
def test_every_old_name_works_with_a_warning_naming_the_new_one(case):
    _, old_use, new_name, same = case
    with pytest.warns(DeprecationWarning) as record:
        result = old_use()
    messages = [str(w.message) for w in record if issubclass(w.category, DeprecationWarning)]
    assert any(new_name in m and "deprecated" in m for m in messages), messages
    # Each warning points at the caller's line, here.
    assert all(w.filename == __file__ for w in record), [w.filename for w in record]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        assert same(result)


def test_an_old_and_a_new_name_together_are_refused():
    with pytest.raises(TypeError, match=r"n_states and n_components both given"):
        orvanet.GaussianHMM(n_components=2, n_states=3)
    with pytest.raises(TypeError, match=r"sample\(\): seed and random_state both given"):
        _old("poisson").sample(3, seed=1, random_state=2)


def test_get_params_set_params_and_the_printed_form():
    model = orvanet.GaussianHMM(3, n_iter=50, random_state=0)
    assert model.get_params() == dict(n_components=3, covariance_type="diag", n_init=1, n_iter=50,
                                      tol=1e-8, random_state=0, var_floor=None,
                                      algorithm="viterbi", n_jobs=None, start="estimate",
                                      startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0,
                                      params="stmc", init_params="stmc", switching=None,
                                      switching_variance=True, means_prior=0.0,
                                      means_weight=0.0, covars_prior=0.0, covars_weight=0.0)
    assert repr(model) == "GaussianHMM(n_components=3, n_iter=50, random_state=0)"
    assert repr(orvanet.CategoricalHMM()) == "CategoricalHMM()"
    assert model.set_params(n_components=2, tol=1e-4) is model
    assert (model.n_components, model.tol) == (2, 1e-4)
    again = type(model)(**model.get_params())
    assert again.get_params() == model.get_params()


def test_scikit_learn_clones_pipelines_and_searches_the_models():
    try:
        from sklearn.base import clone
        from sklearn.model_selection import GridSearchCV, KFold
        from sklearn.pipeline import Pipeline
        from sklearn.preprocessing import StandardScaler
    except ImportError:
        pytest.skip("scikit-learn is not importable (Debian: python3-sklearn); the estimator "
                    "protocol is tested without it above")
    truth = known(orvanet.GaussianHMM, startprob_=[1 / 3] * 3,
                  transmat_=[[0.9, 0.05, 0.05], [0.05, 0.9, 0.05], [0.05, 0.05, 0.9]],
                  means_=[[-4.0], [0.0], [4.0]], covars_=[[0.5], [0.5], [0.5]])
    X, _ = truth.sample(1500, random_state=1)

    model = orvanet.GaussianHMM(3, random_state=np.random.default_rng(2), n_iter=100).fit(X)
    twin = clone(model)
    assert twin.get_params(deep=False).keys() == model.get_params(deep=False).keys()
    assert twin.startprob_ is None  # a clone is not fitted
    assert repr(twin).startswith("GaussianHMM(n_components=3, n_iter=100, random_state=Generator(")
    assert twin.random_state is not model.random_state  # copied, in the same state

    pipe = Pipeline([("scale", StandardScaler()), ("hmm", orvanet.GaussianHMM(3, random_state=0))])
    states = pipe.fit(X).predict(X)
    assert states.shape == (1500,) and len(set(states.tolist())) == 3
    assert np.isfinite(pipe.score(X))

    search = GridSearchCV(orvanet.GaussianHMM(random_state=0), {"n_components": [1, 3]},
                          cv=KFold(3)).fit(X)
    assert search.best_params_ == {"n_components": 3}
    assert search.best_estimator_.n_components == 3
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
