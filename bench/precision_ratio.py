"""bfloat16 against float32, ours alone: the bench case (10 s extraction,
10 s + 5 s conversion) in both precisions, interleaved run by run over
rounds, each run its own process as in run_bench.py; per setting and job
the median of the per-round bf16/float32 time ratios (the two ran back to
back), with each side's median time. Quicker than the whole bench (no
peers) and so able to take more rounds on a noisy machine.

Usage: /usr/bin/python3 bench/precision_ratio.py [--build-dir build] [--runs 5] [--threads 1,4,all,unset]
"""
import argparse
import os
import statistics
import sys

import run_bench as rb


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(rb.ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", default="1,4,all,unset")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.warmup, args.mem_cap_gb, args.time_cap, args.python = 1, 12.0, 900.0, sys.executable
    if not rb.cpu_has_bfloat16():
        sys.exit("this CPU has no AVX-512 BF16 instructions")
    out_dir = os.path.join(rb.BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, freevc = rb.ensure_models(args.build_dir, os.path.join(rb.BENCH_DIR, "models"))
    runner = rb.Runner(args, wavlm, freevc, out_dir)
    source = rb.make_audio(os.path.join(out_dir, f"source-{rb.MAIN_SECONDS}s.f32"), rb.MAIN_SECONDS, seed=1)
    target = rb.make_audio(os.path.join(out_dir, f"target-{rb.TARGET_SECONDS}s.f32"), rb.TARGET_SECONDS, seed=2)
    jobs = {"WavLM 10 s": ("extract", {"source": source}),
            "conversion 10 s + 5 s": ("convert", {"source": source, "target": target})}
    settings = rb.parse_settings(args.threads)
    results = rb.interleaved(runner, args.runs, settings, jobs, lambda mode: ("ours", rb.BFLOAT16_SIDE))
    print(f"\n{rb.build_torch(args.build_dir)[1]} ({args.build_dir}), {args.runs} interleaved rounds, "
          f"load average median {statistics.median(runner.load_averages):.1f}\n")
    print("| job | threads | float32 (s) | bf16 (s) | bf16/float32 |\n|---|---|---|---|---|")
    for name in jobs:
        for setting in settings:
            cell = results[(setting.key, name)]
            print(f"| {name} | {setting.label()} | {rb.fmt_seconds(rb.median_of(cell['ours'], 'seconds'))} | "
                  f"{rb.fmt_seconds(rb.median_of(cell[rb.BFLOAT16_SIDE], 'seconds'))} | "
                  f"{rb.paired_ratio(cell, 'ours', side=rb.BFLOAT16_SIDE)} |")


if __name__ == "__main__":
    main()
