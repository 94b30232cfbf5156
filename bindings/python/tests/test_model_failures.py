"""The model classes where they must refuse: a refused fit leaves the model as
it was, impossible data raise the same error from every method, values at the
edges of the double range and beyond the library's limits are refused by
name, and the log-likelihood of a fit is the score of what it returns.

Contents: the refused fits (a table of fitted models and of refusals), the
impossible observations (a table of models and data), the edges of the
double range, the symbol limit, the limits stated in messages, loglik_
against score.
"""
import os
import re

import numpy as np
import pytest

import orvanet
from conftest import known, assert_same_bits, bits

G, P, C = orvanet.GaussianHMM, orvanet.PoissonHMM, orvanet.CategoricalHMM
PI2 = [[0.9, 0.1], [0.2, 0.8]]
_UNIT = dict(startprob_=[1.0], transmat_=[[1.0]], means_=[0.0], covars_=[1.0])  # one state, N(0, 1)


# --- a refused fit leaves the model as it was --------------------------------

def _gaussian_2d():
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.normal([0.0, 5.0], 1.0, (80, 2)), rng.normal([4.0, 0.0], 1.0, (80, 2))])
    return G(2, random_state=2).fit(x), x


def _gaussian_1d():
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(0.0, 1.0, 80), rng.normal(4.0, 1.0, 80)])
    return G(2, random_state=3).fit(x), x


def _categorical():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 3, 150)
    return C(3, random_state=4).fit(x), x  # M = 3 symbols, taken from the data


def _poisson():
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.poisson(2.0, 80), rng.poisson(9.0, 80)])
    return P(2, random_state=5).fit(x), x


def _known_gaussian_2d():
    x = np.array([[0.0, 1.0], [0.5, 0.0], [3.0, 2.0], [2.5, 3.0]])
    return known(G, startprob_=[0.5, 0.5], transmat_=PI2, means_=[[0.0, 0.0], [3.0, 3.0]],
             covars_=[[1.0, 2.0], [1.0, 0.5]]), x


MODELS = {"gaussian 2-D": _gaussian_2d, "gaussian 1-D": _gaussian_1d,
          "categorical": _categorical, "poisson": _poisson, "known gaussian 2-D": _known_gaussian_2d}

_nan_3 = np.arange(18.0).reshape(6, 3)
_nan_3[:, 1] = np.nan  # a feature missing whole
REFUSALS = [
    # (model, what, refused fit, exception)
    ("gaussian 2-D", "a sequence missing whole, 1-D data",
     lambda m: m.fit([1.0, 3.0, np.nan, np.nan, 2.0, 3.0], [2, 2, 2]), ValueError),
    ("gaussian 2-D", "a feature missing whole, 3 dimensions", lambda m: m.fit(_nan_3), ValueError),
    ("gaussian 2-D", "fewer observations than states, 3 dimensions",
     lambda m: m.fit(np.ones((1, 3))), ValueError),
    ("gaussian 2-D", "lengths that disagree, 3 dimensions",
     lambda m: m.fit(np.ones((6, 3)), lengths=[2, 2]), ValueError),
    ("gaussian 2-D", "spread out of range, 1-D (refused by the library)",
     lambda m: m.fit([-1e308, 1e308, 0.0]), ValueError),
    ("gaussian 1-D", "a feature missing whole, 3 dimensions", lambda m: m.fit(_nan_3),
     ValueError),
    ("known gaussian 2-D", "infinity in 1-D data", lambda m: m.fit([1.0, np.inf, 0.0]), ValueError),
    ("categorical", "fewer observations than states, more symbols", lambda m: m.fit([0, 7]),
     ValueError),
    ("categorical", "a symbol beyond the limit", lambda m: m.fit([0, 1, 10**6, 2]), ValueError),
    ("categorical", "a negative symbol", lambda m: m.fit([0, 1, 9, -1]), ValueError),
    ("poisson", "a negative count", lambda m: m.fit([1, 2, -3, 4]), ValueError),
    ("poisson", "a string", lambda m: m.fit(["a", "b"]), TypeError),
]


def _uses(model, x):
    """What the model gives: its parameters, score, both decodings, smoothing
    and a sample."""
    names = ["startprob_", "transmat_", *model._emission,
             *(name for name in vars(model) if name.endswith("_"))]
    out = {name: getattr(model, name) for name in names}
    out.update(score=model.score(x), viterbi=model.predict(x),
               posterior=model.predict(x, algorithm="map"),
               smoothed=model.smooth(x).smoothed, sample=model.sample(20, random_state=7))
    return out


def _assert_same(after, before):
    assert after.keys() == before.keys()
    for key, value in before.items():
        if isinstance(value, tuple):  # the sample
            for a, b in zip(after[key], value):
                np.testing.assert_array_equal(a, b)
        elif isinstance(value, np.ndarray) and value.dtype.kind == "f" or isinstance(value, float):
            assert_same_bits(after[key], value, key)
        elif isinstance(value, np.ndarray):
            np.testing.assert_array_equal(after[key], value)
        else:
            assert after[key] == value, key


@pytest.mark.parametrize("case", REFUSALS, ids=[f"{c[0]}: {c[1]}" for c in REFUSALS])
def test_a_refused_fit_leaves_the_model_as_it_was(case):
    name, _, refuse, exc = case
    model, x = MODELS[name]()
    before = _uses(model, x)
    with pytest.raises(exc):
        refuse(model)
    _assert_same(_uses(model, x), before)


# --- impossible data: the same error from score, smooth and predict ------------

# Symbol 3 has probability 0 in both states.
_NO_3 = dict(startprob_=[0.5, 0.5], transmat_=PI2, emissionprob_=[[0.5, 0.3, 0.2, 0.0, 0.0], [0.1, 0.1, 0.4, 0.0, 0.4]])
IMPOSSIBLE = [
    # (what, model, x, lengths, message)
    ("a symbol of probability 0", lambda: known(C, **_NO_3), [0, 3, 1], None,
     r"^X\[1\]: found 3.0, which is impossible or too unlikely under every state that the chain "
     r"can be in there"),
    ("a symbol of probability 0, first of a later sequence", lambda: known(C, **_NO_3),
     [0, 1, 2, 3, 4], [3, 2],
     r"^X\[3\] \(observation 0 of sequence 1, X\[3:5\]\): found 3.0, which is impossible or too "
     r"unlikely under every state that startprob_ allows"),
    ("1e200 under a unit Gaussian", lambda: known(G, **_UNIT), [1e200], None,
     r"^X\[0\]: found 1e\+200, which is impossible or too unlikely under every state that startprob_ "
     r"allows"),
    ("1e200 inside a later sequence", lambda: known(G, **_UNIT), [0.0, 1.0, 2.0, 1e200, 0.5], [2, 3],
     r"^X\[3\] \(observation 1 of sequence 1, X\[2:5\]\): found 1e\+200"),
    ("a count under rates of 0", lambda: known(P, startprob_=[0.5, 0.5], transmat_=PI2, lambdas_=[0.0, 0.0]),
     [0, 0, 2], None, r"^X\[2\]: found 2.0, which is impossible"),
    ("a 2-D row that no state allows",
     lambda: known(G, startprob_=[1.0, 0.0], transmat_=[[1.0, 0.0], [0.0, 1.0]], means_=[[0.0, 0.0], [1e200, 0.0]],
               covars_=[[1.0, 1.0], [1.0, 1.0]]),
     [[0.0, 0.0], [1e200, 0.0]], None, r"^X\[1\]: found \[1e\+200, 0.0\], which is impossible"),
]


@pytest.mark.parametrize("case", IMPOSSIBLE, ids=[c[0] for c in IMPOSSIBLE])
def test_impossible_data_raise_the_same_error_everywhere(case):
    _, make, x, lengths, pattern = case
    model = make()
    errors = []
    for call in (model.score, model.smooth, model.predict,
                 lambda x, lengths: model.predict(x, lengths, algorithm="map")):
        with pytest.raises(orvanet.ZeroNormaliserError, match=pattern) as info:
            call(x, lengths)
        errors.append((str(info.value), info.value.position))
    assert len(set(errors)) == 1, errors
    message = errors[0][0]
    assert "from position" not in message and "row" not in message


# --- the edges of the double range ------------------------------------------

_SUBNORMAL = 1e-320
EDGES = [
    # (what, call, exception, message)
    ("a subnormal variance", lambda: known(G, **dict(_UNIT, covars_=[_SUBNORMAL])), ValueError,
     r"^covars_\[0\]: found 1e-320; expected positive values of at least "
     r"2.2250738585072014e-308, the smallest normal double"),
    ("a subnormal variance, 2-D",
     lambda: known(G, startprob_=[0.5, 0.5], transmat_=PI2, means_=np.zeros((2, 2)),
               covars_=[[1.0, 1.0], [1.0, 5e-324]]), ValueError,
     r"^covars_\[1, 1\]: found 5e-324; expected positive values of at least"),
    ("a subnormal var_floor", lambda: G(2, var_floor=_SUBNORMAL), ValueError,
     r"^var_floor: found 1e-320; expected None or a finite number of at least "
     r"2.2250738585072014e-308"),
    ("a spread too large, 2-D: the column named",
     lambda: G(2, random_state=1).fit(np.random.default_rng(1).normal(size=(50, 2)) * [1.0, 1e200]),
     ValueError, r"^X\[:, 1\]: the data's spread is too large: the standard deviation of the "
     r"observations, about \d.\d+e\+199, makes a variance above the largest double"),
    ("a spread too small, 1-D (scale 1e-165)",
     lambda: G(2, random_state=1).fit(np.random.default_rng(1).normal(size=50) * 1e-165),
     ValueError, r"^X: the data's spread is too small: the standard deviation of the observations, "
     r"about \d.\d+e-16[56], makes a variance below the smallest normal double"),
    ("a spread too small, 2-D: the column named",
     lambda: G(2, random_state=1).fit(np.random.default_rng(1).normal(size=(50, 2)) * [1.0, 1e-170]),
     ValueError, r"^X\[:, 1\]: the data's spread is too small"),
]


def test_data_at_the_edges_of_the_range_fit_where_a_double_holds_them():
    """Constant data of 1e200, and data on a scale of 1e-150 whose floor
    would be subnormal: finite fits, a score, and no subnormal variance."""
    rng = np.random.default_rng(5)
    for x in (np.full(100, 1e200), np.r_[rng.normal(0.0, 1.0, 60), rng.normal(8.0, 1.0, 60)] * 1e-150,
              np.c_[np.full(100, 1e200), rng.normal(size=100)]):
        model = G(2, random_state=1).fit(x)
        params = np.r_[model.means_.ravel(), model.covars_.ravel(), model.loglik_]
        assert np.all(np.isfinite(params)), x[:3]
        assert model.covars_.min() >= np.finfo(float).tiny
        assert bits(model.score(x)) == bits(model.loglik_)
    np.testing.assert_array_equal(G(2, random_state=1).fit(np.full(100, 1e200)).means_, [[1e200], [1e200]])


def test_each_dimension_is_floored_at_its_own_variance():
    """A dimension on a scale of 1e-3 beside one of 1e3: a floor shared by
    both would be about 0.5 and merge the states of the small one; floored
    by its own variance, they are found exactly."""
    rng = np.random.default_rng(1)
    z = np.repeat([0, 1, 0, 1], 250)
    x = np.c_[np.where(z == 0, 0.0, 1e-3) + rng.normal(0.0, 1e-4, z.size),
              rng.normal(0.0, 1e3, z.size)]
    model = G(2, random_state=1).fit(x)
    assert np.mean(model.predict(x) == z) == 1.0
    assert np.all(model.covars_[:, 0] < 1e-7)
    # An explicit floor is one number for every dimension.
    floored = G(2, random_state=1, var_floor=0.5).fit(x)
    assert np.all(floored.covars_[:, 0] == 0.5)


@pytest.mark.parametrize("case", EDGES, ids=[c[0] for c in EDGES])
def test_values_at_the_edges_of_the_double_range_are_refused_by_name(case):
    _, call, exc, pattern = case
    with pytest.raises(exc, match=pattern):
        call()


# --- the limit on the symbols -------------------------------------------------

def test_the_symbol_limit_is_the_librarys():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "include",
                        "orvanet_models.h")
    if not os.path.isfile(path):
        pytest.skip("include/orvanet_models.h is not beside the tests")
    with open(path, encoding="utf-8") as f:
        header = f.read()
    limit = int(re.search(r"#define ORVANET_MAX_SYMBOLS (\d+)", header).group(1))
    assert orvanet._checks.MAX_SYMBOLS == limit
    x = np.zeros(10)
    x[5] = limit - 1
    assert C(2, random_state=1).fit(x).emissionprob_.shape == (2, limit)  # the largest symbol allowed


LIMIT = r"\(the library's limit on the symbols of a categorical model\)"
SYMBOLS = [
    ("a symbol of 1e9 in the data", lambda: C(2, random_state=1).fit(np.r_[1e9, np.tile([1, 2], 50)]),
     ValueError, r"^X\[0\]: found the symbol 1000000000; expected symbols 0 .. 99999, at most "
     r"100000 symbols " + LIMIT),
    ("the symbol 100000", lambda: C(2, random_state=1).fit([0, 100000, 1]), ValueError,
     r"^X\[1\]: found the symbol 100000; expected symbols 0 .. 99999"),
    ("n_features 1e9", lambda: C(2, n_features=10**9), ValueError,
     r"^n_features: found 1000000000; expected an integer from 1 to 100000 " + LIMIT),
    ("probs of 100001 symbols",
     lambda: known(C, startprob_=[1.0], transmat_=[[1.0]], emissionprob_=np.full((1, 100001), 1 / 100001)), ValueError,
     r"^emissionprob_: found M = 100001 symbols; expected at most 100000 " + LIMIT),
]


@pytest.mark.parametrize("case", SYMBOLS, ids=[c[0] for c in SYMBOLS])
def test_symbols_beyond_the_limit_are_refused_before_anything_is_allocated(case):
    _, call, exc, pattern = case
    with pytest.raises(exc, match=pattern):
        call()


# --- limits stated in messages ------------------------------------------------

_OUTLIER = np.array([0.0, 1.0, 1e200, 2.0])
MESSAGES = [
    ("a count of 2**60", lambda: P(2).fit([1, 2, 3, 4, 5, 6, 2**60, 1]), ValueError,
     r"^X\[6\]: found 1.152921504606847e\+18; expected a non-negative integer count of at most "
     r"2\*\*53 - 1 = 9007199254740991 \(larger counts are not exact as doubles\)$"),
    ("a count of 2**53", lambda: P(2).fit([1, 2**53, 3]), ValueError,
     r"^X\[1\]: found 9007199254740992.0; expected a non-negative integer count of at most "
     r"2\*\*53 - 1"),
    ("n_components 1e10", lambda: G(1e10), TypeError,
     r"^n_components: found 10000000000.0; expected None or an integer from 1 to 2147483647$"),
    ("n_components 10**10", lambda: P(10**10), ValueError,
     r"^n_components: found 10000000000; expected an integer from 1 to 2147483647$"),
    ("n_init 1e10", lambda: P(2, n_init=1e10), TypeError,
     r"^n_init: found 10000000000.0; expected an integer from 1 to 2147483647$"),
    ("smooth with lengths: the sequence and the position in it",
     lambda: known(G, **_UNIT).smooth(_OUTLIER, lengths=[2, 2]), orvanet.ZeroNormaliserError,
     r"^X\[2\] \(observation 0 of sequence 1, X\[2:4\]\): found 1e\+200, which is impossible or "
     r"too unlikely under every state that startprob_ allows"),
    ("smooth of an outlier: observations, not likelihood rows",
     lambda: known(G, **_UNIT).smooth(_OUTLIER), orvanet.ZeroNormaliserError,
     r"^X\[2\]: found 1e\+200, which is impossible or too unlikely under every state that the "
     r"chain can be in there .*so the observations cannot come from this model; check X\[2\]"),
]


@pytest.mark.parametrize("case", MESSAGES, ids=[c[0] for c in MESSAGES])
def test_messages_state_the_limit_and_the_place(case):
    _, call, exc, pattern = case
    with pytest.raises(exc, match=pattern) as info:
        call()
    assert "from position" not in str(info.value) and "scale row" not in str(info.value)


# --- loglik_ is the score of the fitted model ----------------------------------

def test_loglik_is_the_score_of_the_returned_model_bit_for_bit():
    """300 fits of 2-D data whose kept restart often ends with its states out
    of order (the fit then relabels them by the first mean); one sequence,
    or two."""
    differ = []
    for seed in range(300):
        rng = np.random.default_rng(seed)
        k = 2 + seed % 3
        centres = rng.normal(0.0, 3.0, (k, 2))
        x = centres[rng.integers(0, k, 400)] + rng.normal(0.0, 1.0, (400, 2))
        lengths = [150, 250] if seed % 5 == 0 else None
        model = G(k, n_init=2, n_iter=50, random_state=seed).fit(x, lengths)
        score = model.score(x, lengths)
        assert bits(model.loglik_history_[-1]) == bits(model.loglik_)
        if bits(score) != bits(model.loglik_):
            differ.append((seed, model.loglik_, score))
    assert differ == []
