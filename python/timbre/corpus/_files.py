"""Which output each input gets, and outputs that appear whole or not at all."""
import contextlib
import os
import pathlib
import uuid

AUDIO_SUFFIXES = (".wav",)


def plan(inputs, out_dir, suffix):
    """(input, output) pairs: the WAV files under a folder, mirrored under
    out_dir; or the given files by name, where two of one name are refused."""
    out_dir = pathlib.Path(out_dir)
    if isinstance(inputs, (str, bytes, os.PathLike)):
        if os.path.isdir(inputs):
            root = pathlib.Path(os.fsdecode(inputs))
            files = sorted(p for p in root.rglob("*") if p.suffix.lower() in AUDIO_SUFFIXES and p.is_file())
            return [(p, out_dir / p.relative_to(root).with_suffix(suffix)) for p in files]
        inputs = [inputs]
    files = [pathlib.Path(os.fsdecode(p)) for p in inputs]
    outputs = [out_dir / (p.stem + suffix) for p in files]
    seen = {}
    for file, output in zip(files, outputs):
        seen.setdefault(output, []).append(str(file))
    clashes = [f"{output.name}: {', '.join(sources)}" for output, sources in seen.items() if len(sources) > 1]
    if clashes:
        raise ValueError("inputs of one name would write one output: " + "; ".join(clashes))
    return list(zip(files, outputs))


def write_whole(path, write):
    """Calls write(temporary path) beside `path`, then renames the result into
    place: an output is whole or absent, even when a run is cut short."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}.partial{path.suffix}")
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
