"""python -m timbre.corpus features|convert ...: corpus jobs from a shell, on a
Dask scheduler, on local worker processes, or in this process."""
import argparse
import contextlib
import os
import sys

from .. import _library, _options
from .._errors import TimbreError
from ..wavlm import LAST_LAYER
from . import _files, convert, extract_features


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m timbre.corpus", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    features = commands.add_parser("features", help="WavLM features of audio files as .npy files")
    features.add_argument(
        "--layer", type=int, default=LAST_LAYER, help=f"0 (the transformer's input) to {LAST_LAYER} (the last, default)"
    )
    conversion = commands.add_parser("convert", help="audio files in another voice, as 24 kHz WAV files")
    conversion.add_argument("--model", required=True, help="FreeVC weights manifest")
    voice = conversion.add_mutually_exclusive_group(required=True)
    voice.add_argument("--target", help="an audio file of the voice to speak in")
    voice.add_argument("--embedding", help="a .npy file of a speaker embedding")
    for command in (features, conversion):
        command.add_argument("inputs", nargs="*", help="a folder of audio files (any format the library reads), or audio files")
        command.add_argument("--list", help="a text file of audio files, one path a line (with or instead of inputs)")
        command.add_argument("--out", required=True, help="output folder")
        command.add_argument("--wavlm", required=True, help="WavLM checkpoint")
        command.add_argument("--device", default="cpu", choices=list(_options.DEVICES))
        command.add_argument("--precision", default="float32", choices=list(_options.PRECISIONS))
        where = command.add_mutually_exclusive_group()
        where.add_argument("--scheduler", help="address of a running Dask scheduler")
        where.add_argument("--workers", type=int, help="start this many local worker processes")
        command.add_argument(
            "--dashboard", default="127.0.0.1:8787",
            help="address of the local workers' dashboard (default 127.0.0.1:8787, this machine only)",
        )
        command.add_argument(
            "--threads", type=int, help="library threads per worker (default: the cores shared out among the workers)"
        )
        command.add_argument("--overwrite", action="store_true", help="redo outputs that are already there")
        command.add_argument("--quiet", action="store_true", help="no progress bar; the summary only")
    arguments = parser.parse_args(argv)
    if not arguments.inputs and arguments.list is None:
        parser.error("give inputs, or --list")
    if arguments.workers is not None and arguments.workers < 1:
        parser.error(f"--workers: give at least 1 worker, not {arguments.workers}")
    if arguments.threads is not None and arguments.threads < 1:
        parser.error(f"--threads: give at least 1 thread, not {arguments.threads}")
    if arguments.list is None and len(arguments.inputs) == 1 and _files.missing_folder(arguments.inputs[0]):
        parser.error(f"no input folder {arguments.inputs[0]}")
    return arguments


def _inputs(arguments):
    """A folder, or the files named as inputs and in the list file."""
    if arguments.list is None and len(arguments.inputs) == 1:
        return arguments.inputs[0]
    listed = []
    if arguments.list is not None:
        try:
            with open(arguments.list, encoding="utf-8") as lines:
                listed = [line.strip() for line in lines if line.strip()]
        except (OSError, UnicodeDecodeError) as error:
            sys.exit(f"python -m timbre.corpus: cannot read the list file {arguments.list}: {error}")
    return arguments.inputs + listed


@contextlib.contextmanager
def _client(arguments):
    if arguments.scheduler is None and arguments.workers is None:
        yield None
        return
    import dask
    from distributed import Client, LocalCluster

    if arguments.scheduler is not None:
        with Client(arguments.scheduler) as client:
            yield client
        return
    # A worker imports NumPy before any task imports the library: preloaded,
    # the library's OpenMP OpenBLAS is in first and serves both. The nannies
    # set the variable in this process to spawn their workers, and again to
    # restart one that was lost; it is taken back once they run and when the
    # cluster closes, lest later child processes load the library too.
    before = os.environ.get("LD_PRELOAD")
    preload = " ".join(filter(None, [_library.library_path(), before]))

    def restore():
        if before is None:
            os.environ.pop("LD_PRELOAD", None)
        else:
            os.environ["LD_PRELOAD"] = before

    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ.LD_PRELOAD": preload}):
            cluster = LocalCluster(
                n_workers=arguments.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=arguments.dashboard,
            )
        restore()
        with cluster, Client(cluster) as client:
            yield client
    finally:
        restore()


def main(argv=None):
    arguments = _arguments(argv)
    inputs = _inputs(arguments)
    common = {
        "device": arguments.device, "precision": arguments.precision, "threads": arguments.threads,
        "overwrite": arguments.overwrite, "quiet": arguments.quiet,
    }
    try:
        with _client(arguments) as client:
            summary = _job(arguments, inputs, client, common)
    except TimbreError as error:
        sys.exit(f"python -m timbre.corpus: {error}")
    print(summary)
    return 0 if summary.ok else 1


def _job(arguments, inputs, client, common):
    if arguments.command == "features":
        return extract_features(client, inputs, arguments.out, arguments.wavlm, arguments.layer, **common)
    return convert(
        client, inputs, arguments.out, arguments.model, arguments.wavlm, target=arguments.target,
        embedding=arguments.embedding, **common,
    )


if __name__ == "__main__":
    sys.exit(main())
