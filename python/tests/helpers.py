"""What several test files use: the checkout's paths, the tool, test signals."""
import pathlib
import subprocess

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
