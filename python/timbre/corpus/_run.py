"""Runs one function over many files, on a Dask client or in this process."""
import functools

from ._summary import Outcome, Summary


def run(client, job, pairs, *constants):
    """job(input, output, *constants) for every (input, output) pair; the outcomes
    as a Summary. A task lost with its worker counts as that file's failure."""
    if not pairs:
        return Summary()
    if client is None:
        return Summary.of(job(source, output, *constants) for source, output in pairs)
    task = functools.partial(_call, job, constants)
    futures = client.map(task, [str(s) for s, _ in pairs], [str(o) for _, o in pairs], pure=False)
    outcomes = []
    for future, (source, output) in zip(futures, pairs):
        try:
            outcomes.append(future.result())
        except Exception as error:
            outcomes.append(Outcome("failed", str(source), str(output), f"task lost: {type(error).__name__}: {error}"))
        future.release()
    return Summary.of(outcomes)


def _call(job, constants, source, output):
    return job(source, output, *constants)
