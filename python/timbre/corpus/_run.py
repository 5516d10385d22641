"""Runs one function over many files, on a Dask client or in this process."""
import functools

from .._log import logger
from . import _files
from ._summary import Outcome, Summary


def run(client, job, pairs, *constants):
    """job(input, output, *constants) for every (input, output) pair; the outcomes
    as a Summary, in the order of `pairs`. A task the scheduler gave up on (its
    workers died) counts as that file's failure. Once every task has ended, the
    temporary files that killed attempts left are removed."""
    if not pairs:
        return Summary()
    outputs = [str(output) for _, output in pairs]
    if client is None:
        summary = Summary.of(job(source, output, *constants) for source, output in pairs)
        _files.remove_leftovers(outputs)
        return summary
    summary = _gather(client, job, pairs, constants)
    try:  # on a worker, which sees the outputs whether or not this machine does
        client.submit(_files.remove_leftovers, outputs, pure=False).result()
    except Exception as error:  # the outputs stand; a later run removes what is left
        logger.warning("temporary files of killed attempts may remain: %s: %s", type(error).__name__, error)
    return summary


def _gather(client, job, pairs, constants):
    from distributed import as_completed

    task = functools.partial(_call, job, constants)
    futures = client.map(task, [str(s) for s, _ in pairs], [str(o) for _, o in pairs], pure=False)
    places = {future.key: i for i, future in enumerate(futures)}
    outcomes = [None] * len(pairs)
    # Each result is taken as soon as it is there and its future released: the
    # scheduler then forgets the task, and a worker that dies later holds no
    # result that it would have to compute again.
    for future in as_completed(futures):
        i = places[future.key]
        try:
            outcomes[i] = future.result()
        except Exception as error:
            source, output = pairs[i]
            outcomes[i] = Outcome("failed", str(source), str(output), f"task lost: {type(error).__name__}: {error}")
        future.release()
    return Summary.of(outcomes)


def _call(job, constants, source, output):
    return job(source, output, *constants)
