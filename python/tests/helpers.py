"""What several test files use: the checkout's paths, the tool, test signals."""
import ast
import fcntl
import os
import pathlib
import pty
import select
import struct
import subprocess
import sys
import termios

import numpy as np

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = CHECKOUT / "tests" / "fixtures"

# The full-size comparisons run the tool and the package on the same count:
# equal results need equal thread counts.
EQUALITY_THREADS = 4


def run_cli(cli, *args):
    completed = subprocess.run([str(cli), *map(str, args)], capture_output=True, text=True)
    assert completed.returncode == 0, f"timbre {' '.join(map(str, args))} failed:\n{completed.stderr}"
    return completed


def run_on_a_terminal(command, env, cwd=None, timeout=600):
    """(exit status, what a terminal of 24 by 100 showed) of `command`, its
    standard streams on a pseudo-terminal; killed after `timeout` s of silence."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal, env=env, cwd=cwd)
    os.close(terminal)
    shown = b""
    while True:
        ready, _, _ = select.select([controller], [], [], timeout)
        if not ready:
            process.kill()
            break
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return process.wait(), shown.decode("utf-8", "replace")


def voice_signal(seconds, seed, channels=1, rate=16000):
    """A deterministic voice-like float32 [channels, n] signal: harmonics of a moving pitch, and some noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    pitch = 110 + 40 * seed + 20 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 6))
    rows = [0.3 * voice + 0.02 * rng.standard_normal(t.size) for _ in range(channels)]
    return np.asarray(rows, dtype=np.float32)


def quantised(samples):
    """`samples` as a 16-bit WAV file holds them and reads them back: clipped,
    times 32767, truncated, over 32768."""
    return (np.trunc(np.clip(samples, -1, 1) * 32767) / 32768).astype(np.float32)


def openblas_folders(maps):
    """The folders of the OpenBLAS files in a /proc/PID/maps text."""
    return sorted({os.path.dirname(line.split()[-1]) for line in maps.splitlines() if "libopenblas" in line})


def openblas_files(code):
    """openblas_folders of a fresh interpreter that ran `code`, with this package and library."""
    import timbre

    script = code + "\nprint(repr(open('/proc/self/maps').read()))"
    env = dict(os.environ, TIMBRE_LIBRARY=timbre.library_path(),
               PYTHONPATH=os.path.dirname(os.path.dirname(timbre.__file__)))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return openblas_folders(ast.literal_eval(result.stdout.strip().splitlines()[-1]))


def expected_openblas():
    """Where the matrix products of a process with the library should run: on the
    library's own OpenBLAS when it links one, else on the one NumPy brings."""
    import timbre

    alone = openblas_files(f"import ctypes; ctypes.CDLL({timbre.library_path()!r})")
    return alone or openblas_files("import numpy")
