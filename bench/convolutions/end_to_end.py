"""End-to-end check of convolution choices: timbre_bench conversions of one
source by several builds of it, interleaved (each build in turn within a
round, every thread count), each run its own process; medians.

  python3 bench/convolutions/end_to_end.py --models DIR --source F32 --target F32 \
      --bench NAME=PATH [--bench NAME=PATH ...] [--threads 1,4,15] [--rounds 5]

DIR holds freevc-test.manifest and wavlm-test.pt (`timbre make-test-models DIR`);
F32 files are raw float32 at 16 kHz (bench/run_bench.py makes them).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(bench, mode, threads, args):
    command = [bench, mode, "--threads", str(threads), "--warmup", "1", "--wavlm",
               os.path.join(args.models, "wavlm-test.pt"), "--source", args.source]
    if mode == "convert":
        command += ["--freevc", os.path.join(args.models, "freevc-test.manifest"), "--target", args.target]
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    return json.loads(lines[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--bench", action="append", required=True, help="NAME=PATH of a timbre_bench")
    parser.add_argument("--threads", default="1,4,15")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modes", default="convert,extract")
    args = parser.parse_args()
    benches = [entry.split("=", 1) for entry in args.bench]
    threads = [int(t) for t in args.threads.split(",")]
    modes = args.modes.split(",")
    seconds = {}
    for r in range(args.rounds):
        print(f"round {r + 1}/{args.rounds}", file=sys.stderr, flush=True)
        for t in threads:
            for mode in modes:
                order = benches[r % len(benches):] + benches[:r % len(benches)]
                for name, path in order:
                    value = run(path, mode, t, args)
                    seconds.setdefault((mode, t, name), []).append(value)
                    print(f"  {mode} {t} threads {name}: {value:.3f} s", file=sys.stderr, flush=True)
    print(f"Medians of {args.rounds} interleaved runs, seconds of one call after one warm-up call; "
          f"load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs.\n")
    print("| task | threads | " + " | ".join(name for name, _ in benches) + " |")
    print("|---|---|" + "---|" * len(benches))
    for mode in modes:
        for t in threads:
            cells = [f"{statistics.median(seconds[(mode, t, name)]):.3f}" for name, _ in benches]
            label = "conversion" if mode == "convert" else "WavLM extraction"
            print(f"| {label} | {t} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    sys.exit(main())
