"""Orvanet for Python: hidden Markov chains, bit for bit the results of the
orvanet C libraries.

- Smoothing and decoding on likelihoods you give: :func:`forward`,
  :func:`backward`, :func:`smooth`, :func:`smooth_many`, :func:`viterbi`.
- Models that fit, decode and simulate: :class:`GaussianHMM`,
  :class:`PoissonHMM`, :class:`CategoricalHMM`, :class:`NegativeBinomialHMM`
  (overdispersed counts), :class:`GammaHMM` (positive durations),
  :class:`BernoulliHMM` (binary marks), with hmmlearn's names and
  scikit-learn's estimator protocol (get_params, set_params, clone,
  Pipeline, GridSearchCV), and their pseudo-residuals; :class:`AutoregressiveHMM`,
  Hamilton's Markov-switching autoregression.
- A family of one's own: :class:`HMM` (``HMM(n_components, family=...)``)
  fits any emission family given as an object with ``log_likelihood``,
  ``m_step`` and ``init`` methods, with the library's chain machinery.
- Gaps: NaN in the models' ``X`` marks a missing value, which every method
  takes (``n_missing_`` counts them after a fit; ``sample(..., mask=...)``
  leaves gaps).
- Threads: ``n_jobs`` (scikit-learn's meaning) shares the sequences of
  ``fit`` and the other methods that take ``lengths`` among the library's
  threads, with the same bits for every count.
- Pictures of a fit (matplotlib, needed only for them): :func:`plot`,
  :func:`plot_residuals`.
- On a Dask cluster: ``smooth_many(..., client=client)`` and
  ``fit(x, lengths, client=client)`` run on its workers with the bits of one
  process; ``smooth_many`` of a ``dask.bag.Bag`` smooths it where it lies
  (``orvanet._distributed``; Dask is needed only then).

Matrices are numpy arrays, rows first: ``emis`` is n x K (positions x
states), ``init`` has K entries, ``pi`` is K x K with ``pi[i][j]`` the
probability of moving from state i to state j. Integer and float32 inputs are
converted to float64; the caller's arrays are never modified.

``pip install`` compiles liborvanet and liborvanet_models into the package;
``$ORVANET_LIBRARY`` and ``$ORVANET_MODELS_LIBRARY`` override them (see
``orvanet._library``).
"""
from ._autoregression import AutoregressiveHMM
from ._api import SmoothResult, backward, forward, smooth, smooth_many, viterbi
from ._checks import METHODS, NonFiniteResultError, ProbabilityWarning, ZeroNormaliserError
from ._library import library_path, models_library_path
from ._models import CategoricalHMM, GaussianHMM, PoissonHMM
from ._more_families import BernoulliHMM, GammaHMM, NegativeBinomialHMM
from ._plot import plot, plot_residuals
from ._user_family import HMM
from ._gmm import GMMHMM

__version__ = "1.0.0"

__all__ = [
    "forward", "backward", "smooth", "smooth_many", "viterbi", "SmoothResult", "METHODS",
    "GaussianHMM", "PoissonHMM", "CategoricalHMM", "NegativeBinomialHMM", "GammaHMM",
    "BernoulliHMM", "HMM", "AutoregressiveHMM", "plot", "plot_residuals",
    "ProbabilityWarning", "ZeroNormaliserError", "NonFiniteResultError",
    "library_path", "models_library_path", "GMMHMM",
]
