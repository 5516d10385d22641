"""Which output each input gets, and outputs that appear whole or not at all."""
import contextlib
import os
import pathlib
import uuid

AUDIO_SUFFIXES = (".wav",)


def absolute(path):
    """`path` as every worker reads it, whatever its working folder."""
    return pathlib.Path(os.path.abspath(os.fsdecode(path)))


def plan(inputs, out_dir, suffix):
    """(input, output) pairs of absolute paths: the WAV files under a folder,
    mirrored under out_dir; or the given files by name, where two of one name
    are refused."""
    out_dir = absolute(out_dir)
    if isinstance(inputs, (str, bytes, os.PathLike)):
        if os.path.isdir(inputs):
            root = absolute(inputs)
            files = sorted(p for p in root.rglob("*") if p.suffix.lower() in AUDIO_SUFFIXES and p.is_file())
            return [(p, out_dir / p.relative_to(root).with_suffix(suffix)) for p in files]
        inputs = [inputs]
    files = [absolute(p) for p in inputs]
    outputs = [out_dir / (p.stem + suffix) for p in files]
    seen = {}
    for file, output in zip(files, outputs):
        seen.setdefault(output, []).append(str(file))
    clashes = [f"{output.name}: {', '.join(sources)}" for output, sources in seen.items() if len(sources) > 1]
    if clashes:
        raise ValueError("inputs of one name would write one output: " + "; ".join(clashes))
    return list(zip(files, outputs))


def _temporary_parts(path):
    """The text before and after the random tag in the temporary names of `path`."""
    return f".{path.name}.", f".partial{path.suffix}"


def remove_leftovers(path):
    """Removes the temporary files that attempts at `path` killed mid-write left
    beside it (a process killed outright runs no clean-up of its own)."""
    path = pathlib.Path(path)
    head, tail = _temporary_parts(path)
    with contextlib.suppress(FileNotFoundError, NotADirectoryError), os.scandir(path.parent) as entries:
        for entry in entries:
            name = entry.name
            if name.startswith(head) and name.endswith(tail) and _is_tag(name[len(head):-len(tail)]):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)


def _is_tag(text):
    return len(text) == 32 and all(c in "0123456789abcdef" for c in text)


def write_whole(path, write):
    """Calls write(temporary path) beside `path`, then renames the result into
    place: an output is whole or absent, even when a run is cut short, or the
    machine stops (the data is on the disk before the rename)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    head, tail = _temporary_parts(path)
    temporary = path.with_name(head + uuid.uuid4().hex + tail)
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
