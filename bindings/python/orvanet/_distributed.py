"""Running the package's work on a Dask cluster: the smoothing of many
sequences and the E-steps of a fit on the workers of a ``distributed.Client``,
and the smoothing of a ``dask.bag.Bag`` where its partitions lie.

Contents: check_options, is_bag, batch_bounds; smooth_on_client, smooth_bag;
ShippedSequences (a fit's sequences kept on the workers, and its E-steps
there); the tasks that the workers run (_smooth_batch, _smooth_partition,
_estep_batch) and the runner that resubmits what a lost worker took with it.

The numbers are those of one process: each sequence is smoothed, or its
statistics computed, by the same library call as without a client, and a
fit adds the statistics on the client, one sequence after another in
sequence order (a worker returns each sequence's statistics apart and never
sums them), so neither the number of workers nor the batching changes a bit.

Work goes out in batches: runs of consecutive sequences of about
``batch_positions`` positions in all (by default a few batches per worker
thread, from 2**16 to 2**20 positions each), never one task per sequence.
Data travel straight between the client and the workers (far faster than
through the scheduler) unless the client was made with
``direct_to_workers=False``; results are fetched as their tasks finish.
A failure of the data (a zero normaliser, a malformed sequence of a bag) is
returned by the task as a value and raised on the client, so that Dask does
not retry what would fail again; other failures are Dask's to retry
(``retries``). Data scattered to a worker that dies is lost with it: the
batches it held are scattered again from the client's copy and their tasks
submitted again.

Dask is imported only when one of these functions is used, so ``import
orvanet`` does not need it.
"""
import concurrent.futures
import sys

import numpy as np

from . import _api, _checks, _em

__all__ = ["check_options", "is_bag", "batch_bounds", "smooth_on_client", "smooth_bag",
           "ShippedSequences"]

# The default size of a batch: TASKS_PER_THREAD batches per worker thread,
# kept between these bounds (positions).
MIN_BATCH_POSITIONS = 1 << 16
MAX_BATCH_POSITIONS = 1 << 20
TASKS_PER_THREAD = 4
# Dask's retries of a task that raised; how many times tasks whose data was
# lost with a worker are submitted again before the call gives up.
RETRIES = 3
RESUBMISSIONS = 10


def check_options(client, batch_positions, progress):
    """Checks the options of work sent to a client; returns batch_positions
    (an int or None). ``batch_positions`` and ``progress`` need a client."""
    if client is not None:
        distributed = sys.modules.get("distributed")  # a Client's module is imported
        if distributed is None or not isinstance(client, distributed.Client):
            raise TypeError(f"client: found {type(client).__name__}; expected None or a "
                            "distributed.Client")
    batch_positions = _checks.integer_option(batch_positions, "batch_positions", 1,
                                             high=2**62, none_ok=True)
    if not isinstance(progress, bool):
        raise TypeError(f"progress: found {progress!r}; expected True or False")
    if client is None:
        if batch_positions is not None:
            raise ValueError(f"batch_positions: found {batch_positions} with client=None; "
                             "it sizes the tasks sent to a client: give a client or leave it None")
        if progress:
            raise ValueError("progress: found True with client=None; it shows the progress of "
                             "the tasks sent to a client: give a client or leave it False")
    return batch_positions


def is_bag(value):
    """Whether ``value`` is a dask.bag.Bag (without importing Dask)."""
    bag = sys.modules.get("dask.bag")
    return bag is not None and isinstance(value, bag.Bag)


def _threads(client):
    return max(1, sum(client.nthreads().values()))


def _direct(client):
    """Whether data go straight between the client and the workers: yes,
    unless the client was made with direct_to_workers=False."""
    return client.direct_to_workers is not False


def batch_bounds(lengths, threads, batch_positions=None):
    """Runs of consecutive sequences as (start, stop) pairs of indices: each
    run closes as soon as it holds ``batch_positions`` positions (default:
    the total over TASKS_PER_THREAD * threads, within MIN_BATCH_POSITIONS and
    MAX_BATCH_POSITIONS), so a longer sequence makes a run of its own."""
    if batch_positions is None:
        total = int(np.sum(lengths, dtype=np.int64))
        share = -(-total // (TASKS_PER_THREAD * max(1, threads)))
        batch_positions = min(MAX_BATCH_POSITIONS, max(MIN_BATCH_POSITIONS, share))
    bounds, start, held = [], 0, 0
    for s, n in enumerate(lengths):
        held += int(n)
        if held >= batch_positions:
            bounds.append((start, s + 1))
            start, held = s + 1, 0
    if start < len(lengths):
        bounds.append((start, len(lengths)))
    return bounds


class _Failure:
    """What a task returns when the data it was given fail: the exception
    that the client raises."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error

    def __getstate__(self):
        return self.error

    def __setstate__(self, error):
        self.error = error


class _Scattered:
    """Objects scattered to the workers and kept there while this lives;
    ``future(i)`` scatters object i again if its worker was lost."""

    def __init__(self, client, items, broadcast=False):
        self.client, self.items, self.broadcast = client, items, broadcast
        self.futures = client.scatter(list(items), broadcast=broadcast, hash=False,
                                      direct=_direct(client))

    def future(self, i):
        f = self.futures[i]
        if f.status != "finished":  # cancelled: the only workers that held it are gone
            f = self.client.scatter([self.items[i]], broadcast=self.broadcast, hash=False,
                                    direct=_direct(self.client))[0]
            self.futures[i] = f
        return f

    def release(self):
        self.futures = []


def _run(client, submit, n, progress):
    """The results, in order, of the n tasks that ``submit(i)`` starts,
    each fetched as soon as its task is done (and released on the worker).
    A task cancelled because data it needed was lost with a worker is
    submitted again (``submit`` scatters the lost data again); a task that
    failed for good raises its error here."""
    import distributed  # there is a client: it imports

    direct = _direct(client)
    futures = [submit(i) for i in range(n)]
    if progress:
        distributed.progress(futures, notebook=False)
    results = [None] * n
    todo = set(range(n))
    for attempt in range(RESUBMISSIONS + 1):
        index = {futures[i].key: i for i in todo}
        for done in distributed.as_completed([futures[i] for i in todo]).batches():
            for f in done:
                if f.status == "error":
                    f.result()  # raises the task's error
            ready = [f for f in done if f.status == "finished"]
            try:
                values = client.gather(ready, direct=direct)
            except concurrent.futures.CancelledError:
                continue  # lost with a worker after it was done: submitted again below
            for f, value in zip(ready, values):
                i = index[f.key]
                results[i], futures[i] = value, None
                todo.discard(i)
        if not todo:
            return results
        for i in todo:
            if futures[i].status in ("cancelled", "lost"):
                futures[i] = submit(i)
    raise RuntimeError(f"the cluster lost the data of these tasks {RESUBMISSIONS} times over "
                       "(its workers keep dying); giving up")


def _raise_failures(results):
    for r in results:
        if isinstance(r, _Failure):
            raise r.error


# --- smoothing -------------------------------------------------------------

def _smooth_batch(batch, chain, method):
    """Task: the SmoothResults of one batch, (index of its first sequence,
    its arrays), already checked on the client."""
    first, sequences = batch
    init, pi = chain
    out = []
    for j, e in enumerate(sequences):
        try:
            out.append(_api.smooth_checked(e, init, pi, method, f"emis_list[{first + j}]"))
        except ValueError as exc:  # the sequence's own failure: no retry can help
            return _Failure(exc)
    return out


def smooth_on_client(client, sequences, init, pi, method, batch_positions, progress):
    """smooth_many on the workers of ``client``: ``sequences`` the checked
    n_s x K arrays, init and pi checked. init and pi are scattered once to
    every worker, the sequences once in batches."""
    bounds = batch_bounds([e.shape[0] for e in sequences], _threads(client), batch_positions)
    chain = _Scattered(client, [(init, pi)], broadcast=True)
    batches = _Scattered(client, [(a, sequences[a:b]) for a, b in bounds])

    def submit(i):
        return client.submit(_smooth_batch, batches.future(i), chain.future(0), method,
                             retries=RETRIES, pure=False)

    try:
        results = _run(client, submit, len(bounds), progress)
    finally:
        batches.release()
        chain.release()
    _raise_failures(results)
    return [r for batch in results for r in batch]


def _smooth_partition(items, chain, partition, method):
    """Task: the SmoothResults of one partition of a bag, each item checked
    here, where it lies."""
    init, pi = chain
    out = []
    for i, x in enumerate(items):
        name = f"emis_list.partitions[{partition}][{i}]"
        e = _api.checked_sequence(x, init, pi, name)
        out.append(_api.smooth_checked(e, init, pi, method, name))
    return out


def smooth_bag(bag, init, pi, method):
    """A bag of SmoothResults, one per item of ``bag`` and in its order,
    computed where each partition lies; init and pi are one key of the
    graph, sent once to each worker that needs them."""
    import dask
    import dask.bag

    chain = dask.delayed((init, pi), pure=False)
    smooth = dask.delayed(_smooth_partition, pure=False)
    parts = [smooth(part, chain, p, method) for p, part in enumerate(bag.to_delayed())]
    return dask.bag.from_delayed(parts)


# --- fitting ---------------------------------------------------------------

def _estep_batch(model, batch, centre=None):
    """Task: the statistics of each sequence of one batch, (index of its
    first sequence, index of its first observation, lengths, observations),
    one row per sequence, by orvanet_estep_many (centred on ``centre`` for
    a recentring pass)."""
    first_sequence, first_observation, lengths, x = batch
    try:
        return _em.estep_many(model, lengths, x, centre)
    except _em.LibraryError as exc:  # the data's own failure: named in the whole of x
        position = None if exc.position is None else first_observation + exc.position
        if exc.status == _em.STATUS_ALL_MISSING:  # names a sequence, not an observation
            position = None
        sequence = None if exc.sequence is None else first_sequence + exc.sequence
        return _Failure(_em.LibraryError(exc.function, exc.status, position, sequence))


class ShippedSequences:
    """The sequences of a fit on the workers of ``client``: ``rows`` holds
    the observations (one row each), ``lengths`` the sequences' lengths.
    The first call of ``esteps`` scatters them in batches, kept on the
    workers until ``release``; each call scatters the model once to every
    worker and returns the statistics of every sequence, in order (centred
    on ``centre`` when it is given, for a recentring pass)."""

    def __init__(self, client, rows, lengths, batch_positions=None, progress=False):
        self.client, self.rows = client, rows
        self.lengths = np.ascontiguousarray(lengths, dtype=np.int32)
        self.batch_positions, self.progress = batch_positions, progress
        self.batches = None

    def _ship(self):
        bounds = batch_bounds(self.lengths.tolist(), _threads(self.client), self.batch_positions)
        starts = np.concatenate(([0], np.cumsum(self.lengths, dtype=np.int64)))
        self.batches = _Scattered(self.client, [
            (a, int(starts[a]), self.lengths[a:b], self.rows[starts[a]:starts[b]])
            for a, b in bounds])

    def esteps(self, model, centre=None):
        if self.batches is None:
            self._ship()
        shipped = _Scattered(self.client, [model], broadcast=True)

        def submit(i):
            return self.client.submit(_estep_batch, shipped.future(0), self.batches.future(i),
                                      centre, retries=RETRIES, pure=False)

        try:
            results = _run(self.client, submit, len(self.batches.items), self.progress)
        finally:
            shipped.release()
        _raise_failures(results)
        return [row for stats in results for row in stats]

    def release(self):
        if self.batches is not None:
            self.batches.release()
