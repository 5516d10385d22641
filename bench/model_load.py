"""Loading WavLM Large: the authors' checkpoint against the model folder that
`timbre convert-model` makes of it, in the same run, each load in a process of
its own with both files in the page cache.

    model_load.py [--build-dir build] [--runs 5] [--output bench/results-load.md]

Reports per side, precision and thread count (1, and the library's default:
all usable cores) the median load time (wavlm_load_with_options
then unload) and the resident peak of the load against the resident size
before it, beside the size of the weights (model.safetensors)."""

import argparse
import json
import os
import statistics
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)
from run_bench import build_torch, cmake_cache_value, cpu_has_bfloat16, ensure_models  # noqa: E402


def warm(path):
    """Reads the file (or a folder's files) once, so the loads find it in the page cache."""
    paths = [os.path.join(path, name) for name in os.listdir(path)] if os.path.isdir(path) else [path]
    for name in paths:
        with open(name, "rb") as file:
            while file.read(1 << 24):
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results-load.md"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    kind, libtorch, _ = build_torch(build_dir)
    models = os.path.join(BENCH_DIR, "models")
    checkpoint, _ = ensure_models(build_dir, models)
    folder = os.path.join(models, "wavlm-test-folder")
    if not os.path.exists(os.path.join(folder, "model.safetensors")):
        subprocess.run([os.path.join(build_dir, "timbre"), "convert-model", checkpoint, "-o", folder], check=True)
    weights_kb = os.path.getsize(os.path.join(folder, "model.safetensors")) / 1024
    env = dict(os.environ)
    blas_dir = cmake_cache_value(build_dir, "TIMBRE_OPENMP_BLAS_DIR")
    if blas_dir and not blas_dir.endswith("NOTFOUND"):
        env["LD_LIBRARY_PATH"] = os.pathsep.join([blas_dir] + [p for p in env.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p])
    precisions = ["float32"] + (["bfloat16"] if cpu_has_bfloat16() else [])
    sides = (("checkpoint", checkpoint), ("folder", folder))
    thread_counts = ("1", "default")
    results = {(side, precision, threads): [] for side, _ in sides for precision in precisions
               for threads in thread_counts}
    load_averages = []
    for _ in range(args.runs):
        for side, path in sides:
            warm(path)
            for precision in precisions:
                for threads in thread_counts:
                    command = [os.path.join(build_dir, "bench", "timbre_bench"), "wavlm-load", "--wavlm", path,
                               "--warmup", "0", "--precision", precision]
                    run_env = dict(env)
                    if threads != "default":
                        command += ["--threads", threads]
                        run_env["OMP_NUM_THREADS"] = threads
                    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                          env=run_env)
                    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
                    result = json.loads(lines[-1]) if lines else {"error": f"exit status {done.returncode}"}
                    results[(side, precision, threads)].append(result)
                    load_averages.append(os.getloadavg()[0])
                    print(f"  {side:10} {precision:8} {threads:7} " + (f"{result['seconds']:.3f} s" if "seconds" in result
                                                                      else f"FAILED: {result['error']}"), flush=True)
    lines = [f"## libtorch {libtorch} ({kind} build)", "",
             f"WavLM Large, {args.runs} interleaved rounds, both files read once before each side's loads "
             f"(the page cache warm). Weights: model.safetensors, {weights_kb / 1024:.0f} MB. Load peak: the "
             "resident high-water mark during the load (VmHWM after a reset); growth: that peak less the resident "
             "size before the load. The machine is shared: 1-minute load average sampled after every load: median "
             f"{statistics.median(load_averages):.1f}, range {min(load_averages):.1f}-{max(load_averages):.1f}, on "
             f"{os.cpu_count()} CPUs.", "",
             "| weights | precision | threads | load (median, s) | fastest (s) | load peak (MB) | growth (MB) | growth / weights |",
             "|---|---|---|---|---|---|---|---|"]
    for (side, precision, threads), runs in results.items():
        good = [r for r in runs if "error" not in r]
        if not good:
            lines.append(f"| {side} | {precision} | {threads} | failed: {runs[0].get('error')} | | | | |")
            continue
        seconds = [r["seconds"] for r in good]
        peak = statistics.median(r["call_peak_rss_kb"] for r in good)
        growth = statistics.median(r["call_peak_rss_kb"] - r["rss_before_calls_kb"] for r in good)
        name = "checkpoint (wavlm-test.pt)" if side == "checkpoint" else "folder (convert-model)"
        lines.append(f"| {name} | {precision} | {threads} | {statistics.median(seconds):.3f} | {min(seconds):.3f} | "
                     f"{peak / 1024:.0f} | {growth / 1024:.0f} | {growth / weights_kb:.2f} |")
    section = "\n".join(lines) + "\n"
    sections = []
    if os.path.exists(args.output):
        with open(args.output) as file:
            sections = ["## " + part.rstrip("\n") + "\n" for part in file.read().split("\n## ")[1:]]
    sections = [s for s in sections if s.splitlines()[0] != lines[0]] + [section]
    with open(args.output, "w") as file:
        file.write("# Loading WavLM Large: checkpoint against model folder\n\n" + "\n".join(sorted(sections)))
    print(section)


if __name__ == "__main__":
    main()
