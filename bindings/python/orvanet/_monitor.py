"""Progress reports and interruption of the models library's long calls.

Contents: Monitor (a context manager around one call), FitProgress (the
line that ``fit(..., progress=True)`` shows), fit (orvanet_fit with a
monitor).

A long call (orvanet_fit, orvanet_smooth_many, orvanet_viterbi_many and the
_monitored calls of one sequence) calls back between iterations and every
few tens of thousands of positions, always from the thread that made the
call, even when the call runs its sequences on threads of its own; a
non-zero return stops it (every thread of it) with ORVANET_ERR_INTERRUPTED. ctypes releases the
interpreter lock for the call and takes it again for each callback.

Ctrl-C: Python runs its SIGINT handler in the main thread between two
bytecodes, so during a call it runs inside a callback (even before the
callback's first line), where an exception cannot cross back into C. While
a call made from the main thread runs, a Monitor puts in the place of a
Python handler one that never raises: under the default handler it only
notes the signal, and KeyboardInterrupt is raised once the call has
stopped; a handler of the caller's own is run from it, and what that raises
is kept and raised once the call has stopped (a handler that returns lets
the call go on). The old handler is put back after the call. Whatever a
callback raises (a progress display that cannot write, say) stops the call
and is raised once the call has returned, never lost.
"""
import ctypes
import math
import signal
import sys
import threading

import numpy as np

from ._library import CFitOptions, CMonitor, PROGRESS_FN, c_double_p, c_int32_p, models_library

__all__ = ["Monitor", "FitProgress", "fit", "ERR_INTERRUPTED"]

ERR_INTERRUPTED = 9
STAGE_FIT, STAGE_SMOOTH, STAGE_VITERBI = 0, 1, 2


class Monitor:
    """``with Monitor(show) as m: status = call(..., m.pointer())`` then
    ``m.check(status)``. ``show(progress)`` (may be None) is called with
    each orvanet_progress report."""

    def __init__(self, show=None):
        self.show = show
        self.interrupted = False
        self.error = None
        self._previous = None
        self.callback = PROGRESS_FN(self._called)
        self.c = CMonitor(self.callback, None)

    def _note(self, signum, frame):
        # Runs wherever the main thread is, a callback included: it must not
        # raise. The caller's own handler runs here, and what it raises is
        # kept, to be raised once the call has returned.
        if self._previous is signal.default_int_handler:
            self.interrupted = True
            return
        try:
            self._previous(signum, frame)
        except BaseException as exc:
            if self.error is None:
                self.error = exc

    def _called(self, data, progress):
        try:
            if self.interrupted or self.error is not None:
                return 1
            if self.show is not None:
                self.show(progress.contents)
            return 0
        except BaseException as exc:  # raised again after the call
            if self.error is None:
                self.error = exc
            return 1

    def __enter__(self):
        if threading.current_thread() is threading.main_thread() and \
                callable(signal.getsignal(signal.SIGINT)):
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def __exit__(self, kind, value, traceback):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
            self._previous = None
        if kind is None:
            self.check(None)
        return False

    def pointer(self):
        """The struct orvanet_monitor to pass to a _monitored function."""
        return ctypes.byref(self.c)

    def function(self):
        """The callback as orvanet_fit_options.progress takes it."""
        return ctypes.cast(self.callback, ctypes.c_void_p)

    def check(self, status):
        """Raises what stopped the call: an exception of a callback, a
        KeyboardInterrupt for Ctrl-C (also when it came as the call ended)."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.interrupted or status == ERR_INTERRUPTED:
            self.interrupted = False
            raise KeyboardInterrupt


class FitProgress:
    """The progress of a fit on ``stream`` (standard error by default): on a
    terminal one line, rewritten in place, with the E-step's share done;
    elsewhere one line per iteration. Each names the restart, the iteration
    (M-steps made so far, as ``n_iter_`` counts them) and its log-likelihood
    (``loglik_history_[iteration]``)."""

    def __init__(self, stream=None):
        self.stream = sys.stderr if stream is None else stream
        isatty = getattr(self.stream, "isatty", None)
        self.terminal = bool(isatty and isatty())
        self.last = None  # (restart, iteration) last written
        self.width = 0

    @staticmethod
    def _text(p, with_share):
        text = f"orvanet fit: restart {p.restart + 1} of {p.n_restarts}"
        if p.iteration >= 1 and not math.isnan(p.loglik):
            text += f", iteration {p.iteration - 1}, log-likelihood {p.loglik!r}"
        if with_share and p.total > 0:
            text += f", E-step {100.0 * p.done / p.total:.0f}%"
        return text

    def __call__(self, p):
        if p.stage != STAGE_FIT:
            return
        if self.terminal:
            text = self._text(p, True)
            self.stream.write("\r" + text.ljust(self.width))
            self.width = len(text)
            self.stream.flush()
        elif p.iteration >= 1 and (p.restart, p.iteration) != self.last:
            self.last = (p.restart, p.iteration)
            self.stream.write(self._text(p, False) + "\n")
            self.stream.flush()

    def close(self):
        if self.terminal and self.width:
            self.stream.write("\n")
            self.stream.flush()


def fit(model, x, lengths, n_init, n_iter, tol, seed, var_floor, monitor, error, n_threads=1,
        chain=None):
    """orvanet_fit into ``model`` (an _em.Model whose arrays receive the fit)
    with ``monitor`` for progress and interruption, its E-steps on
    ``n_threads`` threads (0: one per core; the callback still runs on the
    calling thread alone); returns (history, converged). A failure status is
    passed to ``error(status, where)``, which raises. ``chain`` (a
    _chain.FitOptions, or None) sets the chain's options."""
    a = np.ascontiguousarray(x, dtype=np.float64)
    lens = np.ascontiguousarray(lengths, dtype=np.int32)
    options = CFitOptions(int(n_init), int(n_iter), float(tol), int(seed), float(var_floor),
                          monitor.function(), None, int(n_threads))
    if chain is not None:
        chain.fill(options)
    history = np.empty(int(n_iter) + 1)
    n_history, converged = ctypes.c_int32(0), ctypes.c_int32(0)
    where = ctypes.c_int64(-1)
    c = model.c()
    status = models_library().orvanet_fit(
        ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), a.ctypes.data_as(c_double_p),
        ctypes.byref(options), history.ctypes.data_as(c_double_p), ctypes.byref(n_history),
        ctypes.byref(converged), ctypes.byref(where))
    monitor.check(status)
    if status != 0:
        error(status, where.value if where.value >= 0 else None)
    return history[:n_history.value].copy(), bool(converged.value)
