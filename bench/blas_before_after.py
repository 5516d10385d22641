"""The cost of two thread pools: our jobs with the pthreads OpenBLAS loaded
first (what a Debian host whose BLAS alternative is the pthreads variant got
before the library linked the OpenMP one by its folder) against the build as
it is, interleaved, medians. On a build without a system OpenBLAS (the
PyTorch 2 wheel brings its own BLAS) only the "as built" column is measured.

Usage: /usr/bin/python3 bench/blas_before_after.py [--build-dir build] [--runs 3]
Writes the table to stdout and to bench/out/blas-before-after.md.
"""
import argparse
import os
import statistics
import subprocess

import run_bench as rb

PTHREADS_BLAS = "/usr/lib/x86_64-linux-gnu/openblas-pthread"


class PthreadsRunner(rb.Runner):
    """Our side only, with the pthreads OpenBLAS first on the search path."""

    def __init__(self, args, wavlm, freevc, out_dir):
        super().__init__(args, wavlm, freevc, out_dir)
        self.base_env["LD_LIBRARY_PATH"] = os.pathsep.join(
            [PTHREADS_BLAS] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(rb.ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="7,4,all,unset")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    kind, libtorch, args.python = rb.build_torch(args.build_dir)
    args.warmup, args.mem_cap_gb, args.time_cap = 1, 12.0, 900.0

    out_dir = os.path.join(rb.BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, freevc = rb.ensure_models(args.build_dir, os.path.join(rb.BENCH_DIR, "models"))
    source = rb.make_audio(os.path.join(out_dir, f"source-{rb.MAIN_SECONDS}s.f32"), rb.MAIN_SECONDS, seed=1)
    target = rb.make_audio(os.path.join(out_dir, f"target-{rb.TARGET_SECONDS}s.f32"), rb.TARGET_SECONDS, seed=2)

    runners = {"as built": rb.Runner(args, wavlm, freevc, out_dir)}
    system_blas = runners["as built"].blas_dir is not None
    if system_blas:
        runners = {"pthreads OpenBLAS first": PthreadsRunner(args, wavlm, freevc, out_dir), **runners}
    jobs = {"WavLM 10 s": ("extract", {"source": source}),
            "conversion 10 s + 5 s": ("convert", {"source": source, "target": target})}
    settings = rb.parse_settings(args.threads)
    times = {}
    for round_index in range(args.runs):
        print(f"round {round_index + 1}/{args.runs}", flush=True)
        for setting in settings:
            for job, (mode, inputs) in jobs.items():
                for column, runner in runners.items():
                    result = runner.run("ours", mode, setting, **inputs)
                    if "seconds" in result:
                        times.setdefault((job, setting.label(), column), []).append(result["seconds"])

    columns = list(runners)
    lines = [f"Build {args.build_dir} (libtorch {libtorch}), median of {args.runs} interleaved rounds, seconds:", "",
             "| job | threads | " + " | ".join(columns) + (" | ratio |" if system_blas else ""),
             "|---|---|" + "---|" * (len(columns) + (1 if system_blas else 0))]
    for setting in settings:
        for job in jobs:
            cells = [times.get((job, setting.label(), c)) for c in columns]
            medians = [statistics.median(c) if c else None for c in cells]
            row = f"| {job} | {setting.label()} | " + " | ".join(f"{m:.2f}" if m else "failed" for m in medians)
            if system_blas:
                row += f" | {medians[0] / medians[1]:.1f}x" if all(medians) else " | -"
            lines.append(row + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(out_dir, "blas-before-after.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
