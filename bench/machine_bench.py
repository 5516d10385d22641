"""timbre against the machine and against the engines users deploy with.

- The machine: the float32 and bfloat16 rate oneDNN's product reaches on this
  CPU at every thread setting (timbre_bench peak), beside the framework's
  sgemm, and our WavLM and conversion as a share of that peak.
- The engines: the peer networks (bench/peer) exported to ONNX and run by ONNX
  Runtime and OpenVINO (bench/peer/engine_bench.py), in float32 and in their
  fast modes (ONNX Runtime's dynamic int8, OpenVINO's bfloat16 hint), against
  ours in float32 and bfloat16, interleaved round by round.
- Stages: where a conversion's time goes (timbre_bench --stages) at 1 and all
  threads, and how much faster each stage runs on all of them.
- --busy: every run with the other cores loaded by CPU burners the bench
  starts itself (one spinning process per allowed core but one), so that
  waits on descheduled workers show.

  python3 bench/machine_bench.py --build-dir build [--rounds 3] [--threads 1,4,all] [--busy]

Run with /usr/bin/python3 (it needs numpy); see `make bench`.
"""
import argparse
import contextlib
import multiprocessing
import os
import statistics
import sys
import time

import run_bench
from run_bench import BFLOAT16_SIDE, MAIN_SECONDS, SAMPLE_RATE, TARGET_SECONDS

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ENGINES = ("onnxruntime", "openvino", "onnxruntime-int8", "openvino-bf16")
FLOAT32_ENGINES = ENGINES[:2]
PEAK_SIZE = 2048
# The conversion's stages as timbre_bench --stages names them, in order.
STAGES = ("waveform encoder", "attention", "feed-forward", "wavlm rest", "speaker encoder", "content encoder",
          "flow", "generator stage 1", "generator stage 2", "generator stage 3", "generator stage 4",
          "generator rest", "everything else")


class MachineRunner(run_bench.Runner):
    """run_bench's runner with the engines and the peak kernel as sides."""

    def __init__(self, args, wavlm, freevc, out_dir):
        super().__init__(args, wavlm, freevc, out_dir)
        self.engine = [args.engine_python, os.path.join(BENCH_DIR, "peer", "engine_bench.py")]

    def run(self, impl, mode, setting, **options):
        """impl "ours@NAME=VALUE,...": ours with those variables set."""
        side, _, variables = impl.partition("@")
        base = self.base_env
        if variables:
            self.base_env = dict(base, **dict(item.split("=", 1) for item in variables.split(",")))
        try:
            return super().run(side, mode, setting, **options)
        finally:
            self.base_env = base

    def command(self, impl, mode, setting, source, target, dump, warmup):
        if impl in ENGINES:
            command = self.engine + [mode, "--engine", impl, "--wavlm", self.wavlm,
                                     "--cache", os.path.join(self.out_dir, "onnx"),
                                     "--packages", self.args.engine_packages,
                                     "--warmup", str(self.args.warmup if warmup is None else warmup)]
            if setting.threads is not None:
                command += ["--threads", str(setting.threads)]
            if mode in ("network", "convert"):
                command += ["--freevc", self.freevc]
            for key, value in (("source", source), ("target", target), ("dump", dump)):
                if value:
                    command += ["--" + key, value]
            return command
        if mode.startswith("peak"):
            command = [self.ours, "peak", "--dtype", mode.split("-")[1], "--size", str(PEAK_SIZE), "--repeat", "3"]
            return command + (["--threads", str(setting.threads)] if setting.threads is not None else [])
        command = super().command(impl, mode.split("-")[0], setting, source, target, dump, warmup)
        return command + (["--stages", "1"] if mode == "convert-stages" else [])


def burn():
    while True:
        pass


@contextlib.contextmanager
def burners(count):
    """count processes spinning on a core each until the block ends."""
    processes = [multiprocessing.Process(target=burn, daemon=True) for _ in range(count)]
    for process in processes:
        process.start()
    try:
        yield
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.join()


def best(cell, impl, key="gflops_best"):
    return max([r[key] for r in cell.get(impl, []) if key in r], default=None)


def fmt(value, digits=3):
    return "—" if value is None else f"{value:.{digits}f}"


def render(args, context, results):
    settings = context["settings"]
    loads = context["loads"]
    lines = []
    add = lines.append
    add(f"## libtorch {context['libtorch']}, {os.path.relpath(args.build_dir, run_bench.ROOT)}/" +
        (", other cores busy" if args.busy else ""))
    add("")
    add(f"{context['rounds']} interleaved round(s), every run its own process; medians, and ratios as the median of "
        "the per-round ratios. Each run loads once, makes one untimed warm-up call, then times one. Threads N: "
        "OMP/OPENBLAS/MKL_NUM_THREADS=N and each side's own thread setting (the engines' intra-op threads). "
        f"Inputs: seeded synthetic 16 kHz audio, {MAIN_SECONDS} s source, conversion target {TARGET_SECONDS} s; "
        f"test weights, full size. Run took {context['elapsed'] / 60:.1f} min; 1-minute load average after every "
        f"run: median {statistics.median(loads):.1f}, range {min(loads):.1f}–{max(loads):.1f}, on "
        f"{os.cpu_count()} CPUs." +
        (f" Busy: {context['burners']} CPU burner processes ran through every run." if args.busy else ""))
    add("")
    add(f"### The machine: oneDNN's product ({PEAK_SIZE} x {PEAK_SIZE} by {PEAK_SIZE} x {2 * PEAK_SIZE}, "
        "channels-last convolution, best of 3 per run, best over the rounds) and the framework's sgemm, GFLOP/s")
    add("")
    add("| Threads | oneDNN float32 | oneDNN bfloat16 | sgemm (torch.mm float32) | float32 per thread |")
    add("|---|---|---|---|---|")
    peaks = {}
    for setting in settings:
        cell = lambda job: results[(setting.key, job)]  # noqa: E731
        peaks[setting.key] = {"float32": best(cell("peak-float32"), "ours"),
                              "bfloat16": best(cell("peak-bfloat16"), "ours")}
        sgemm = best(cell("sgemm"), "ours")
        per_thread = peaks[setting.key]["float32"] / (setting.threads or os.cpu_count()) \
            if peaks[setting.key]["float32"] else None
        add(f"| {setting.label()} | {fmt(peaks[setting.key]['float32'], 0)} | "
            f"{fmt(peaks[setting.key]['bfloat16'], 0)} | {fmt(sgemm, 0)} | {fmt(per_thread, 0)} |")
    add("")
    flops = {"extract10": run_bench.wavlm_flops(MAIN_SECONDS * SAMPLE_RATE),
             "convert10": run_bench.freevc_flops(MAIN_SECONDS * SAMPLE_RATE, TARGET_SECONDS * SAMPLE_RATE),
             "network10": None}
    names = {"ours": "ours", BFLOAT16_SIDE: "ours bf16", "onnxruntime": "ORT", "openvino": "OV",
             "onnxruntime-int8": "ORT int8", "openvino-bf16": "OV bf16"}
    labels = {"extract10": f"WavLM extraction, {MAIN_SECONDS} s",
              "network10": "FreeVC network (features and embedding to waveform)",
              "convert10": f"Conversion, {MAIN_SECONDS} s source + {TARGET_SECONDS} s target"}
    for job in ("extract10", "network10", "convert10"):
        sides = [impl for impl in results[(settings[0].key, job)]]
        if not sides:
            continue
        ours = [s for s in sides if s.startswith("ours")]
        add(f"### {labels[job]}")
        add("")
        header = ["Threads"] + [f"{names[s]} (s)" for s in sides]
        if "ours" in ours:
            header += [f"ours/{names[e]}" for e in FLOAT32_ENGINES]
        if BFLOAT16_SIDE in ours:
            header += [f"ours bf16/{names[e]}" for e in ENGINES[2:]]
        if flops[job]:
            header += ["ours % of float32 peak", "ours bf16 % of bfloat16 peak"]
        header += ["speed-up over 1 thread (ours / ours bf16)", "first call / later (ours / ours bf16)"]
        add("| " + " | ".join(header) + " |")
        add("|" + "---|" * len(header))
        one = results.get((settings[0].key, job), {})
        for setting in settings:
            cell = results[(setting.key, job)]
            summary = {s: run_bench.describe(cell[s]) for s in sides}
            row = [setting.label()] + [summary[s]["failure"] or fmt(summary[s]["seconds"]) for s in sides]
            if "ours" in ours:
                row += [run_bench.paired_ratio(cell, e) for e in FLOAT32_ENGINES]
            if BFLOAT16_SIDE in ours:
                row += [run_bench.paired_ratio(cell, e, side=BFLOAT16_SIDE) for e in ENGINES[2:]]
            if flops[job]:
                for side, precision in (("ours", "float32"), (BFLOAT16_SIDE, "bfloat16")):
                    seconds, peak = summary.get(side, {}).get("seconds"), peaks[setting.key][precision]
                    row.append(f"{100 * flops[job] / seconds / 1e9 / peak:.0f}%" if seconds and peak else "—")
            speedups = []
            for side in ours:
                first = run_bench.describe(one.get(side, [])).get("seconds")
                speedups.append(fmt(first / summary[side]["seconds"], 2)
                                if first and summary[side].get("seconds") else "—")
            row.append(" / ".join(speedups) or "—")
            firsts = []
            for side in ours:
                values = [r["first_call_seconds"] / r["seconds"] for r in cell[side]
                          if "error" not in r and r.get("seconds")]
                firsts.append(fmt(statistics.median(values), 2) if values else "—")
            row.append(" / ".join(firsts) or "—")
            add("| " + " | ".join(row) + " |")
        add("")
    checks = []
    for job in ("extract10", "network10", "convert10"):
        for engine in ENGINES:
            values = [r[key] for s in settings for r in results[(s.key, job)].get(engine, [])
                      for key in ("relative_l2_features", "relative_l2_audio") if key in r]
            if values:
                checks.append(f"{labels[job].split(',')[0]} {names[engine]} {max(values):.1e}")
    add("Engines: the bench/peer networks exported with the dynamo exporter (fixed shapes) and run by "
        "ONNX Runtime (CPU, every graph optimisation, sequential, intra-op threads N; int8: its dynamic "
        "quantisation of the products) and OpenVINO (CPU, latency hint, float32 inference precision; bf16: "
        "its bfloat16 hint); each float32 result is checked against eager PyTorch within 1e-4 relative L2 "
        "before it is timed. Conversion: WavLM and the FreeVC network in the engine, the pipeline between them "
        "(trimming, loudness, mel spectrogram, the speaker encoder's LSTM, peak normalisation) in eager PyTorch "
        "on the same thread count. Largest relative L2 against eager PyTorch: " + "; ".join(checks) + ".")
    add("")
    stage_rows = results.get("stages")
    if stage_rows:
        add("### Where a conversion's time goes (ours, float32 and bfloat16)")
        add("")
        add("Seconds of each stage inside one conversion (timbre_bench convert --stages: wall time of the library's "
            "stage scopes on the calling thread, medians over the rounds), at 1 and all threads, and the speed-up.")
        add("")
        header = ["Stage"]
        for precision in ("float32", "bfloat16"):
            header += [f"{precision} 1 thread (s)", f"{precision} all (s)", f"{precision} speed-up"]
        add("| " + " | ".join(header) + " |")
        add("|" + "---|" * len(header))
        for stage in STAGES + ("total",):
            row = [stage]
            for precision in ("float32", "bfloat16"):
                one_thread = stage_rows.get((precision, "1"), {}).get(stage)
                every = stage_rows.get((precision, "all"), {}).get(stage)
                row += [fmt(one_thread), fmt(every), fmt(one_thread / every, 1) if one_thread and every else "—"]
            add("| " + " | ".join(row) + " |")
        add("")
    return "\n".join(lines)


def render_busy(args, context, results, variants):
    """Seconds of every job at every thread setting with the other cores busy,
    and each against the same side at 1 thread."""
    settings, loads = context["settings"], context["loads"]
    lines = [f"## libtorch {context['libtorch']}, {os.path.relpath(args.build_dir, run_bench.ROOT)}/, "
             "other cores busy", ""]
    add = lines.append
    add(f"{context['burners']} CPU burner processes (one per allowed core but one) spin through every run; "
        f"{context['rounds']} interleaved round(s), medians; ratio: the median over the rounds of the time against "
        "the same side's at 1 thread in that round. Sides: ours as the hosts run it, and with the OpenMP "
        "runtime's wait settings given (libgomp reads them when it loads). Threads unset: the library's default "
        f"(the allowed cores). Run took {context['elapsed'] / 60:.1f} min; 1-minute load average after every run: "
        f"median {statistics.median(loads):.1f}, range {min(loads):.1f}–{max(loads):.1f}, on {os.cpu_count()} CPUs.")
    add("")
    labels = {"extract10": f"WavLM extraction, {MAIN_SECONDS} s", "convert10": "Conversion, 10 s + 5 s",
              "embed5": f"Speaker embedding, {TARGET_SECONDS} s"}
    for job, label in labels.items():
        if (settings[0].key, job) not in results:
            continue
        add(f"### {label}")
        add("")
        add("| Side | " + " | ".join(f"{s.label()} (s)" for s in settings) + " | " +
            " | ".join(f"{s.label()} / 1 thread" for s in settings[1:]) + " |")
        add("|---|" + "---|" * (2 * len(settings) - 1))
        for variant in variants:
            times = [fmt(run_bench.describe(results[(s.key, job)].get(variant, [])).get("seconds"))
                     for s in settings]
            ratios = []
            for s in settings[1:]:
                pairs = zip(results[(s.key, job)].get(variant, []), results[(settings[0].key, job)].get(variant, []))
                values = [a["seconds"] / b["seconds"] for a, b in pairs if "error" not in a and "error" not in b]
                ratios.append(f"{statistics.median(values):.2f}" if values else "—")
            add(f"| {variant} | " + " | ".join(times) + " | " + " | ".join(ratios) + " |")
        add("")
    return "\n".join(lines)


def stage_medians(runs):
    """{stage: median seconds} of timbre_bench --stages results; the stages
    not covered by the scopes fall to 'everything else'."""
    good = [r for r in runs if "error" not in r and "stage:total" in r]
    if not good:
        return {}
    out = {}
    for stage in STAGES + ("total",):
        values = [r.get("stage:" + stage, 0.0) for r in good]
        out[stage] = statistics.median(values)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(run_bench.ROOT, "build"))
    parser.add_argument("--other", action="store_true", help="measure the other libtorch's build beside it")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", help="thread settings (default 1,4,all; with --busy 1,4,all,unset)")
    parser.add_argument("--jobs", help="any of peak, extract, network, convert, stages (default all); "
                                       "with --busy: embed, extract, convert (default all)")
    parser.add_argument("--engines", default=",".join(ENGINES), help="engines to run ('' for none)")
    parser.add_argument("--engine-python", default=os.path.join(run_bench.ROOT, ".venv", "bin", "python"),
                        help="a PyTorch 2 interpreter for the export and the engines")
    parser.add_argument("--engine-packages", default=os.path.join(run_bench.ROOT, "build", "bench-engines"),
                        help="folder of the engines' packages (pip install --target)")
    parser.add_argument("--busy", action="store_true",
                        help="load the other cores with CPU burners; jobs: embed, extract, convert")
    parser.add_argument("--wait-settings", default="GOMP_SPINCOUNT=10000;GOMP_SPINCOUNT=1000;OMP_WAIT_POLICY=passive",
                        help="with --busy: ';'-separated variable settings of the OpenMP runtime, each a side")
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--mem-cap-gb", type=float, default=32.0)
    parser.add_argument("--time-cap", type=float, default=900.0)
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results-machine.md"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.other:
        args.build_dir = os.path.join(os.path.dirname(args.build_dir),
                                      run_bench.OTHER_BUILD[run_bench.build_torch(args.build_dir)[0]])
    args.python = sys.executable  # run_bench's peer, not run here
    kind, libtorch, _ = run_bench.build_torch(args.build_dir)
    out_dir = os.path.join(BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, freevc = run_bench.ensure_models(args.build_dir, os.path.join(BENCH_DIR, "models"))
    runner = MachineRunner(args, wavlm, freevc, out_dir)
    source = run_bench.make_audio(os.path.join(out_dir, f"source-{MAIN_SECONDS}s.f32"), MAIN_SECONDS, seed=1)
    target = run_bench.make_audio(os.path.join(out_dir, f"target-{TARGET_SECONDS}s.f32"), TARGET_SECONDS, seed=2)
    settings = run_bench.parse_settings(args.threads or ("1,4,all,unset" if args.busy else "1,4,all"))
    wanted = set((args.jobs or ("embed,extract,convert" if args.busy else
                                "peak,extract,network,convert,stages")).split(","))
    engines = tuple(e for e in args.engines.split(",") if e)
    if engines and not (os.path.exists(args.engine_python) and os.path.isdir(args.engine_packages)):
        print(f"no engines: {args.engine_python} or {args.engine_packages} is missing "
              "(scripts/install-bench-engines.sh installs them)", flush=True)
        engines = ()
    bfloat16 = run_bench.cpu_has_bfloat16()
    ours = ("ours", BFLOAT16_SIDE) if bfloat16 else ("ours",)
    jobs = {}
    if "peak" in wanted:
        jobs.update({"peak-float32": ("peak-float32", {}), "sgemm": ("sgemm", {})})
        if bfloat16:
            jobs["peak-bfloat16"] = ("peak-bfloat16", {})
    if "extract" in wanted:
        jobs["extract10"] = ("extract", {"source": source})
    if "network" in wanted and engines:
        jobs["network10"] = ("network", {"source": source, "target": target})
    if "convert" in wanted:
        jobs["convert10"] = ("convert", {"source": source, "target": target})

    def impls(mode):
        if mode.startswith("peak") or mode == "sgemm":
            return ("ours",)
        return (() if mode == "network" else ours) + engines

    burner_count = max(1, len(os.sched_getaffinity(0)) - 1) if args.busy else 0
    started = time.time()
    if args.busy:
        variants = ["ours"] + [f"ours@{v}" for v in args.wait_settings.split(";") if v]
        busy_jobs = {"embed5": ("embed", {"target": target}), "extract10": ("extract", {"source": source}),
                     "convert10": ("convert", {"source": source, "target": target})}
        busy_jobs = {k: v for k, v in busy_jobs.items() if v[0] in wanted}
        with burners(burner_count):
            results = run_bench.interleaved(runner, args.rounds, settings, busy_jobs, lambda mode: variants)
        context = {"libtorch": libtorch, "settings": settings, "loads": runner.load_averages or [0.0],
                   "elapsed": time.time() - started, "rounds": args.rounds, "burners": burner_count}
        section = render_busy(args, context, results, variants)
        write_section(args.output, section)
        print(section)
        return 0
    with contextlib.nullcontext():
        results = run_bench.interleaved(runner, args.rounds, settings, jobs, impls)
        if "stages" in wanted:
            stage_settings = [s for s in run_bench.parse_settings("1,all")]
            stage_runs = run_bench.interleaved(runner, args.rounds, stage_settings,
                                               {"stages": ("convert-stages", {"source": source, "target": target})},
                                               lambda mode: ours)
            results["stages"] = {(precision, "all" if s.threads == s.allowed else s.key):
                                 stage_medians(stage_runs[(s.key, "stages")][impl])
                                 for s in stage_settings
                                 for precision, impl in (("float32", "ours"), ("bfloat16", BFLOAT16_SIDE))
                                 if impl in ours}
    for job in ("peak-float32", "peak-bfloat16", "sgemm", "extract10", "network10", "convert10"):
        for setting in settings:
            results.setdefault((setting.key, job), {})
    context = {"libtorch": libtorch, "kind": kind, "settings": settings, "loads": runner.load_averages or [0.0],
               "elapsed": time.time() - started, "rounds": args.rounds, "burners": burner_count}
    section = render(args, context, results)
    write_section(args.output, section)
    print(section)
    return 0


TITLE = "# timbre against the machine and the engines users deploy with"


def write_section(path, section, title=TITLE):
    """One section per build and load: a run replaces its own."""
    sections = []
    if os.path.exists(path):
        with open(path) as file:
            sections = ["## " + part.rstrip("\n") + "\n" for part in file.read().split("\n## ")[1:]]
    heading = section.splitlines()[0]
    sections = [s for s in sections if s.splitlines()[0] != heading] + [section]
    sections.sort(key=lambda s: s.splitlines()[0])
    with open(path, "w") as file:
        file.write(title + "\n\n" + "\n".join(sections))


if __name__ == "__main__":
    sys.exit(main())
