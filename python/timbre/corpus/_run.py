"""Runs one function over many files, on a Dask client or in this process."""
import collections
import functools
import os
import time
import uuid

from .._errors import Status, error
from .._log import logger
from . import _files, _jobs
from ._progress import Progress
from ._summary import Outcome, Summary


def run(client, job, pairs, constants, load, settings, quiet=False):
    """job(input, output, *constants) for every (input, output) pair (settings,
    with its "job" identity, among the constants); the outcomes
    as a Summary, in the order of `pairs`. Unless every output is already there,
    each worker first runs load() (the job's networks) and takes the job's
    thread count, and the job fails at once where that fails; each gets its
    count back after. A task the scheduler gave up on (its workers died)
    counts as that file's failure. Once every task has ended, the temporary
    files that killed attempts left are removed."""
    if not pairs:
        return Summary()
    outputs = [str(output) for _, output in pairs]
    job_id = settings["job"]
    work_left = settings["overwrite"] or not all(os.path.exists(output) for output in outputs)
    if work_left:
        _prepare(client, job_id, load, settings)
    progress = Progress(len(pairs), job.__name__, quiet)
    try:
        if client is None:
            summary = Summary()
            for source, output in pairs:
                outcome = job(source, output, *constants)
                summary.add(outcome)
                progress.advance(outcome)
            _files.remove_leftovers(outputs)
            return summary
        summary = _gather(client, job, pairs, constants, progress)
        try:  # on a worker, which sees the outputs whether or not this machine does
            client.submit(_files.remove_leftovers, outputs, pure=False).result()
        except Exception as failure:  # the outputs stand; a later run removes what is left
            logger.warning("temporary files of killed attempts may remain: %s: %s", type(failure).__name__, failure)
        return summary
    finally:
        progress.close()
        if work_left:
            _finish(client, job_id)


def _prepare(client, job_id, load, settings):
    if client is None:
        _jobs.prepare(job_id, load, settings)
        return
    workers = client.scheduler_info()["workers"]
    hosts = collections.Counter(info["host"] for info in workers.values())
    by_host = {address: hosts[info["host"]] for address, info in workers.items()}
    if not by_host:
        raise error("the Dask cluster has no worker", Status.INVALID_ARGUMENT)
    # As a task on each worker, not through client.run: a load that long on a
    # worker's event loop would stop its heartbeats, and the scheduler would drop it.
    futures = {
        address: client.submit(
            _jobs.prepare_worker, job_id, load, settings, workers_here, workers=[address],
            allow_other_workers=False, pure=False, key=f"prepare-{address}-{job_id}",
        )
        for address, workers_here in by_host.items()
    }
    failures = _prepared(client, futures, workers)
    failed = {where: reason for where, reason in failures.items() if reason is not None}
    if failed:
        _finish(client, job_id)
        lines = "\n".join(f"  {where}: {reason}" for where, reason in failed.items())
        raise error(f"the job cannot start on {len(failed)} of {len(failures)} workers:\n{lines}", Status.MODEL)


def _prepared(client, futures, workers):
    """{worker address: None when ready, else what failed} of the prepare tasks
    `futures` ({address: future}) on `workers` (the scheduler's worker records).
    A task bound to a worker that leaves the cluster would wait for it for
    ever (a nanny restarts its worker under another address, one that
    outgrew Dask's memory limit among them): that worker's failure."""
    reasons, waiting = {}, dict(futures)
    while True:
        for address, future in list(waiting.items()):
            if future.done():
                try:
                    reasons[address] = future.result()
                except Exception as failure:
                    reasons[address] = f"{type(failure).__name__}: {failure}"
                del waiting[address]
        if not waiting:
            return reasons
        present = client.scheduler_info()["workers"]
        for address in [address for address in waiting if address not in present]:
            waiting.pop(address).cancel()
            reasons[address] = "the worker left the cluster while it loaded the job's networks" + _limit(workers[address])
        time.sleep(0.5)


def _limit(worker):
    limit = worker.get("memory_limit")
    if not limit:
        return ""
    return (f" (its memory limit was {limit / 2**30:.2f} GiB: Dask restarts a worker that outgrows it;"
            " start workers with --memory-limit 0, or with more memory each)")


def _finish(client, job_id):
    try:
        if client is None:
            _jobs.finish(job_id)
        else:
            client.run(_jobs.finish, job_id)
    except Exception as failure:
        logger.warning("thread counts of the workers may stay changed: %s: %s", type(failure).__name__, failure)


def _gather(client, job, pairs, constants, progress):
    from distributed import as_completed

    task = functools.partial(_call, job, constants)
    # Keys named after the file: the dashboard and the scheduler's logs say
    # which file a task is.
    keys = [f"{job.__name__}-{source.name}-{uuid.uuid4().hex}" for source, _ in pairs]
    futures = client.map(task, [str(s) for s, _ in pairs], [str(o) for _, o in pairs], key=keys, pure=False)
    places = {future.key: i for i, future in enumerate(futures)}
    outcomes = [None] * len(pairs)
    # Each result is taken as soon as it is there and its future released: the
    # scheduler then forgets the task, and a worker that dies later holds no
    # result that it would have to compute again.
    for future in as_completed(futures):
        i = places[future.key]
        try:
            outcomes[i] = future.result()
        except Exception as failure:
            source, output = pairs[i]
            outcomes[i] = Outcome("failed", str(source), str(output), f"task lost: {type(failure).__name__}: {failure}")
        progress.advance(outcomes[i])
        future.release()
    return Summary.of(outcomes)


def _call(job, constants, source, output):
    return job(source, output, *constants)
