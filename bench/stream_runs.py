"""The streaming converter over a long speech-like input (timbre_stream_bench):
real-time factor, the 99th-percentile and largest block time against the
block's duration, the mean block time of the first and the last minute, and
resident memory after the first and the last minute, in float32 and
bfloat16 at each thread setting, one build per run.

  python3 bench/stream_runs.py --build-dir build [--seconds 600] [--threads 1,4,all] [--output FILE]

Run with /usr/bin/python3; see `make bench`.
"""
import argparse
import json
import os
import subprocess
import sys

import run_bench
from machine_bench import write_section

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TITLE = "# The streaming converter against the clock"


def one_run(args, wavlm, freevc, setting, precision):
    command = [os.path.join(args.build_dir, "bench", "stream", "timbre_stream_bench"), "--freevc", freevc,
               "--wavlm", wavlm, "--seconds", str(args.seconds), "--precision", precision]
    result = subprocess.run(command, env=setting.environment(dict(os.environ)), capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"stream bench failed: {result.stderr.strip()}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def render(args, runs):
    kind, libtorch, _ = run_bench.build_torch(args.build_dir)
    lines = [f"## stream, {kind} build (libtorch {libtorch}), {args.seconds:g} s of input",
             "",
             "Default settings (block, context, lookahead, crossfade in ms as listed); the input pushed in 20 ms "
             "pieces as fast as it converts. RTF: compute time per second of input. Block times: the pushes that "
             "gave a block. Flat cost: mean block time and resident memory after the first and the last minute.",
             "",
             "| threads | precision | latency ms | RTF | block p99 / duration | largest / duration | blocks over "
             "duration | mean block, first / last minute (s) | RSS first / last minute (MB) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for label, precision, run in runs:
        minutes, rss = run["minute_mean_s"], run["minute_rss_mb"]
        flat = f"{minutes[0]:.4f} / {minutes[-1]:.4f}" if minutes else "n/a"
        memory = f"{rss[0]:.0f} / {rss[-1]:.0f}" if rss else "n/a"
        duration = run["block_duration_s"]
        lines.append(f"| {label} | {precision} | {run['latency_ms']} | {run['rtf']:.3f} | "
                     f"{run['block_p99_s'] / duration:.2f} | {run['block_max_s'] / duration:.2f} | "
                     f"{run['over_duration']} of {run['blocks']} | {flat} | {memory} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--threads", default="1,4,all")
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results-stream.md"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    wavlm, freevc = run_bench.ensure_models(args.build_dir, os.path.join(BENCH_DIR, "models"))
    runs = []
    for setting in run_bench.parse_settings(args.threads):
        for precision in ("float32", "bfloat16"):
            run = one_run(args, wavlm, freevc, setting, precision)
            print(json.dumps(run), flush=True)
            runs.append((setting.label(), precision, run))
    section = render(args, runs)
    print(section)
    write_section(args.output, section, TITLE)


if __name__ == "__main__":
    main()
