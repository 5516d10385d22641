"""The timbre command-line tool that the wheel carries (timbre/bin/timbre), run
by the `timbre` console script and by `python -m timbre`."""
import os
import pathlib
import sys

TOOL_VARIABLE = "TIMBRE_CLI"


def tool_path() -> pathlib.Path:
    """The tool: $TIMBRE_CLI, else the one inside the package, else the one built
    beside the library the package loads (a checkout's build tree)."""
    explicit = os.environ.get(TOOL_VARIABLE)
    if explicit:
        return pathlib.Path(explicit)
    bundled = pathlib.Path(__file__).resolve().parent / "bin" / "timbre"
    if bundled.is_file():
        return bundled
    from . import _library

    return pathlib.Path(_library.library_path()).resolve().parent / "timbre"


def main() -> int:
    """Replaces this process with the tool, its arguments passed on: its exit
    status and signals are the caller's to see, as if it had been run itself."""
    try:
        path = tool_path()
    except OSError as error:
        print(f"timbre: {error}", file=sys.stderr)
        return 127
    if not os.access(path, os.X_OK):
        print(f"timbre: no executable tool at {path} (set {TOOL_VARIABLE} to its path)", file=sys.stderr)
        return 127
    os.execv(path, [str(path), *sys.argv[1:]])
    return 127  # not reached: execv returns only by raising
