"""What a corpus job shows while it runs: a tqdm bar where tqdm is installed,
else a plain line per file, on stderr; nothing when quiet."""
import sys


class Progress:
    def __init__(self, total, what, quiet=False, stream=None):
        self._stream = stream or sys.stderr
        self._total = total
        self._count = 0
        self._failed = 0
        self._what = what
        self._bar = None
        self._quiet = quiet or total == 0
        if self._quiet:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self._bar = tqdm(total=total, desc=what, unit="file", file=self._stream, dynamic_ncols=True)

    def advance(self, outcome):
        """One file ended, as `outcome` tells."""
        self._count += 1
        self._failed += outcome.state == "failed"
        if self._quiet:
            return
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self._failed} failed" if self._failed else "", refresh=False)
            self._bar.update(1)
            return
        print(f"{self._what}: {self._count}/{self._total} {outcome.state} {outcome.input}", file=self._stream, flush=True)

    def close(self):
        if self._bar is not None:
            self._bar.close()
