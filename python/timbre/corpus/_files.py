"""Which output each input gets, and outputs that appear whole or not at all."""
import contextlib
import os
import pathlib
import uuid

from .._errors import Status, error, invalid

# The file names of the formats the library reads (libsndfile's, MP3 among them).
AUDIO_SUFFIXES = (
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc", ".au", ".snd",
    ".caf", ".w64", ".rf64", ".voc", ".sph", ".nist",
)


def absolute(path):
    """`path` as every worker reads it, whatever its working folder."""
    return pathlib.Path(os.path.abspath(os.fsdecode(path)))


def plan(inputs, out_dir, suffix):
    """(input, output) pairs of absolute paths: the audio files under a folder,
    mirrored under out_dir; or the given files by name, where two of one name
    are refused. A folder or file that is not there, and an output that could
    not be written, are refused here, before any network is loaded. So is an
    output folder inside the input folder (or the input folder itself): a
    rerun would take the job's own outputs as inputs."""
    out_dir = absolute(out_dir)
    if isinstance(inputs, (str, bytes, os.PathLike)):
        if os.path.isdir(inputs):
            root = absolute(inputs)
            if pathlib.Path(os.path.realpath(out_dir)).is_relative_to(os.path.realpath(root)):
                raise invalid(
                    f"the output folder {str(out_dir)!r} lies inside the input folder {str(root)!r}: "
                    "a rerun would take its outputs as inputs; give an output folder outside it"
                )
            files = sorted(p for p in root.rglob("*") if p.suffix.lower() in AUDIO_SUFFIXES and p.is_file())
            pairs = [(p, out_dir / p.relative_to(root).with_suffix(suffix)) for p in files]
            check_outputs(pairs)
            return pairs
        if missing_folder(inputs):
            raise error(f"no input folder {os.fsdecode(inputs)!r}", Status.IO, inputs)
        inputs = [inputs]
    files = [absolute(p) for p in inputs]
    outputs = [out_dir / (p.stem + suffix) for p in files]
    seen = {}
    for file, output in zip(files, outputs):
        seen.setdefault(output, []).append(str(file))
    clashes = [f"{output.name}: {', '.join(sources)}" for output, sources in seen.items() if len(sources) > 1]
    if clashes:
        raise ValueError("inputs of one name would write one output: " + "; ".join(clashes))
    pairs = list(zip(files, outputs))
    check_outputs(pairs)
    return pairs


def missing_folder(path):
    """Whether `path`, given alone, names a folder that is not there: a missing
    name without an audio file's suffix (a missing audio file is that file's
    failure, told in the summary)."""
    return not os.path.lexists(path) and pathlib.PurePath(os.fsdecode(path)).suffix.lower() not in AUDIO_SUFFIXES


def check_outputs(pairs):
    """Refuses outputs that cannot be written: a folder in the way, or a folder
    above that is a file, or one this process may not write into."""
    checked = set()
    for _, output in pairs:
        if output.is_dir():
            raise error(f"the output {str(output)!r} is a folder", Status.IO)
        folder = output.parent
        while folder not in checked and not folder.exists():
            checked.add(folder)
            folder = folder.parent
        if folder in checked:
            continue
        checked.add(folder)
        if not folder.is_dir():
            raise error(f"the output {str(output)!r} cannot be written: {str(folder)!r} is not a folder", Status.IO)
        if not os.access(folder, os.W_OK | os.X_OK):
            raise error(f"the output {str(output)!r} cannot be written: no write access to {str(folder)!r}", Status.IO)


def _temporary_name(path, tag):
    return f".{path.name}.{tag}.partial{path.suffix}"


def _output_of(temporary_name):
    """The output name whose temporary file `temporary_name` is, or None."""
    if not temporary_name.startswith("."):
        return None
    stem, _, tail = temporary_name[1:].rpartition(".partial")
    name, _, tag = stem.rpartition(".")
    if not (name and _is_tag(tag) and tail == pathlib.PurePath(name).suffix):
        return None
    return name


def _is_tag(text):
    return len(text) == 32 and all(c in "0123456789abcdef" for c in text)


def remove_leftovers(outputs):
    """Removes the temporary files of `outputs` that attempts killed mid-write
    left behind (a process killed outright runs no clean-up of its own): one
    listing of each output folder, whatever the number of outputs."""
    folders = {}
    for output in map(pathlib.Path, outputs):
        folders.setdefault(output.parent, set()).add(output.name)
    for folder, names in folders.items():
        with contextlib.suppress(FileNotFoundError, NotADirectoryError), os.scandir(folder) as entries:
            for entry in entries:
                if _output_of(entry.name) in names:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(entry.path)


def write_whole(path, write):
    """Calls write(temporary path) beside `path`, then renames the result into
    place: an output is whole or absent, even when a run is cut short, or the
    machine stops (the data is on the disk before the rename)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(_temporary_name(path, uuid.uuid4().hex))
    try:
        write(temporary)
        _sync(temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def _sync(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
