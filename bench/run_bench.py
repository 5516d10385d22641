"""Benchmark driver: timbre (bench/timbre_bench) against the same networks in
Python PyTorch (bench/peer: eager, and on PyTorch 2 also through
torch.compile), on the same weight files and the same version of PyTorch as
the build's libtorch, at 1, 4 and all allowed threads and with the thread
variables unset.

Every measurement is its own process with the same environment for every
side, so each peak resident size belongs to one measurement. The sides run
interleaved (ours, ours in bfloat16, peer, peer-compiled, ours, ...) and the
tables report medians; ours in bfloat16 (--precision bfloat16: products in
bfloat16, the rest in float32) runs where the CPU has bfloat16 instructions. Each side measures its framework's sgemm peak at every thread
setting in the same run. The peer also serves as a numerical cross-check:
features and converted audio are compared on the same input.

Run with /usr/bin/python3 (it needs numpy); see `make bench` and `make bench-long`.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
SAMPLE_RATE = 16000
TARGET_SECONDS = 5
MAIN_SECONDS = 10
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
BFLOAT16_SIDE = "ours-bf16"  # ours loaded with --precision bfloat16
SGEMM_SIZE, SGEMM_REPEAT = 4096, 3
# The build --other picks beside the given one (the Makefile's names).
OTHER_BUILD = {"debian": "build", "pip": "build-debian"}

# ---- FLOP counts -------------------------------------------------------------
# Multiply-adds of the matrix products and convolutions only, counted as 2
# FLOPs each; element-wise work (norms, activations, softmax, weight-norm
# rebuilds) is left out, so the achieved rates are slight underestimates.

WAVLM_CONV = [(512, 10, 5)] + [(512, 3, 2)] * 4 + [(512, 2, 2)] * 2
E, F, H, LAYERS = 1024, 4096, 16, 24


def wavlm_frames(samples):
    return (samples - 400) // 320 + 1


def wavlm_flops(samples):
    """Waveform encoder sum 2*Cout*Cin*k*Lout, projection 2*512*E*T, positional
    convolution 2*E*(E/16)*128*(T+1), and the transformer."""
    flops, length, channels = 0, samples, 1
    for out_channels, kernel, stride in WAVLM_CONV:
        length = (length - kernel) // stride + 1
        flops += 2 * out_channels * channels * kernel * length
        channels = out_channels
    t = length
    flops += 2 * 512 * E * t
    flops += 2 * E * (E // 16) * 128 * (t + 1)
    return flops + transformer_flops(samples)


def transformer_flops(samples):
    """Per layer: q/k/v/out 4*2*E^2*T, scores and weighted values 2*2*T^2*E,
    gate 2*T*E*8, feed-forward 2*2*E*F*T."""
    t = wavlm_frames(samples)
    return LAYERS * (4 * 2 * E * E * t + 2 * 2 * t * t * E + 2 * t * E * 8 + 2 * 2 * E * F * t)


def wavenet_flops(t, hidden, layers, kernel, cond_channels):
    """in_layers 2*H*2H*K*T each, res_skip 2*H*2H*T (last 2*H*H*T), cond 2*C*2HN."""
    flops = layers * 2 * hidden * 2 * hidden * kernel * t
    flops += (layers - 1) * 2 * hidden * 2 * hidden * t + 2 * hidden * hidden * t
    if cond_channels:
        flops += 2 * cond_channels * 2 * hidden * layers
    return flops


def freevc_flops(source_samples, target_samples):
    """WavLM, content encoder (pre 2*1024*192*T, WaveNet 16 layers, proj
    2*192*384*T), four coupling layers (pre 2*96*192*T, WaveNet 4 layers, post
    2*192*96*T), generator (conv_pre 2*192*512*7*T, upsampling 2*Cin*Cout*k*Lin,
    residual blocks 6*2*c*c*k*L for k in 3, 7, 11, conv_post 2*32*7*480T),
    speaker encoder (LSTM 2*4*256*(in+256) per frame and layer over the
    partial windows of 160 frames) and the mel filterbank product 2*40*201*F."""
    t = wavlm_frames(source_samples)
    flops = wavlm_flops(source_samples)
    flops += 2 * 1024 * 192 * t + wavenet_flops(t, 192, 16, 5, 0) + 2 * 192 * 384 * t
    flops += 4 * (2 * 96 * 192 * t + wavenet_flops(t, 192, 4, 5, 256) + 2 * 192 * 96 * t)
    flops += 2 * 192 * 512 * 7 * t
    length, channels = t, 512
    for rate, kernel in zip((10, 6, 4, 2), (16, 16, 4, 4)):
        flops += 2 * channels * (channels // 2) * kernel * length
        length *= rate
        channels //= 2
        flops += sum(6 * 2 * channels * channels * k * length for k in (3, 7, 11))
    flops += 2 * 32 * 7 * length
    mel_frames = 1 + target_samples // 160
    windows = 1 if mel_frames <= 160 else len(range(0, mel_frames - 160 + 1, 77)) + 1
    lstm_per_frame = 2 * 4 * 256 * (40 + 256) + 2 * 2 * 4 * 256 * (256 + 256)
    flops += windows * 160 * lstm_per_frame + 2 * 40 * 201 * mel_frames
    return flops


# ---- inputs and models ---------------------------------------------------------


def make_audio(path, seconds, seed):
    """Deterministic speech-like test signal: two gliding tones under a
    syllable-rate envelope, plus seeded noise, peak about 0.6."""
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t + seed)
    phase = 2 * np.pi * np.cumsum(pitch) / SAMPLE_RATE
    envelope = 0.55 + 0.45 * np.sin(2 * np.pi * 4.0 * t) ** 2
    signal = envelope * (0.3 * np.sin(phase) + 0.15 * np.sin(3.1 * phase)) + 0.03 * rng.standard_normal(t.size)
    signal.astype("<f4").tofile(path)
    return path


def ensure_models(build_dir, models_dir):
    wavlm = os.path.join(models_dir, "wavlm-test.pt")
    freevc = os.path.join(models_dir, "freevc-test.manifest")
    if not (os.path.exists(wavlm) and os.path.exists(freevc)):
        print(f"writing test models into {models_dir}", flush=True)
        subprocess.run([os.path.join(build_dir, "timbre"), "make-test-models", models_dir], check=True)
    return wavlm, freevc


# ---- the build and its PyTorch -------------------------------------------------


def cmake_cache_value(build_dir, name):
    path = os.path.join(build_dir, "CMakeCache.txt")
    if not os.path.exists(path):
        return None
    with open(path) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def build_torch(build_dir):
    """(kind, libtorch version, the Python interpreter of the same PyTorch) of a
    configured build: a wheel's libtorch is named by its interpreter
    (TIMBRE_TORCH_PYTHON), the system one belongs to /usr/bin/python3."""
    torch_dir = cmake_cache_value(build_dir, "Torch_DIR")
    if not torch_dir:
        sys.exit(f"{build_dir} is not a configured build (no Torch_DIR in its CMakeCache.txt)")
    version = "unknown"
    with open(os.path.join(torch_dir, "TorchConfigVersion.cmake")) as config:
        for line in config:
            if line.startswith("set(PACKAGE_VERSION "):
                version = line.split('"')[1]
    python = cmake_cache_value(build_dir, "TIMBRE_TORCH_PYTHON")
    return ("pip", version, python) if python else ("debian", version, "/usr/bin/python3")


def python_torch_version(python):
    done = subprocess.run([python, "-c", "import torch; print(torch.__version__)"], stdout=subprocess.PIPE,
                          text=True, check=True)
    return done.stdout.strip()


def major_minor(version):
    return tuple(int(part) for part in version.split("+")[0].split(".")[:2])


# ---- thread settings --------------------------------------------------------------


class Setting:
    """A thread count given to both sides (the variables and --threads), or
    None: the variables removed and no --threads, as a user runs the CLI."""

    def __init__(self, threads, allowed):
        self.threads, self.allowed = threads, allowed
        self.key = "unset" if threads is None else str(threads)

    def label(self):
        if self.threads is None:
            return "unset"
        return f"{self.threads} (all)" if self.threads == self.allowed else str(self.threads)

    def environment(self, base):
        env = {k: v for k, v in base.items() if k not in THREAD_VARIABLES}
        if self.threads is not None:
            env.update({name: str(self.threads) for name in THREAD_VARIABLES})
        return env


def parse_settings(text):
    allowed = len(os.sched_getaffinity(0))
    settings, seen = [], set()
    for item in text.split(","):
        threads = allowed if item == "all" else None if item == "unset" else int(item)
        if threads not in seen:
            seen.add(threads)
            settings.append(Setting(threads, allowed))
    return settings


# ---- running one measurement ---------------------------------------------------


class Runner:
    def __init__(self, args, wavlm, freevc, out_dir):
        self.args, self.wavlm, self.freevc, self.out_dir = args, wavlm, freevc, out_dir
        self.ours = os.path.join(args.build_dir, "bench", "timbre_bench")
        self.peer = [args.python, os.path.join(BENCH_DIR, "peer", "peer_bench.py")]
        # One compiler cache for the run, empty at its start: the first compiled
        # run of each network compiles cold, later ones hit the cache.
        cache = os.path.join(out_dir, "inductor-cache")
        shutil.rmtree(cache, ignore_errors=True)
        self.base_env = dict(os.environ, TORCHINDUCTOR_CACHE_DIR=cache)
        # A build on the system libtorch loads the OpenMP OpenBLAS by its folder;
        # the same folder first on the search path gives the peer that BLAS too.
        self.blas_dir = cmake_cache_value(args.build_dir, "TIMBRE_OPENMP_BLAS_DIR")
        if self.blas_dir and not self.blas_dir.endswith("NOTFOUND"):
            self.base_env["LD_LIBRARY_PATH"] = os.pathsep.join(
                [self.blas_dir] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p])
        else:
            self.blas_dir = None
        self.log = open(os.path.join(out_dir, "bench.log"), "w")
        self.load_averages = []

    def limit_memory(self):
        cap = int(self.args.mem_cap_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    def command(self, impl, mode, setting, source, target, dump, warmup):
        command = [self.ours, mode] if impl.startswith("ours") else self.peer + [mode]
        if impl == BFLOAT16_SIDE:
            command += ["--precision", "bfloat16"]
        if impl == "peer-compiled":
            command.append("--compile")
        if setting.threads is not None:
            command += ["--threads", str(setting.threads)]
        command += ["--warmup", str(self.args.warmup if warmup is None else warmup)]
        if mode in ("convert", "embed", "load"):
            command += ["--freevc", self.freevc]
        if mode == "sgemm":
            command += ["--size", str(SGEMM_SIZE), "--repeat", str(SGEMM_REPEAT)]
        else:
            command += ["--wavlm", self.wavlm]
        for key, value in (("source", source), ("target", target), ("dump", dump)):
            if value:
                command += ["--" + key, value]
        return command

    def run(self, impl, mode, setting, source=None, target=None, dump=None, warmup=None, time_cap=None):
        command = self.command(impl, mode, setting, source, target, dump, warmup)
        self.log.write(f"$ [threads {setting.key}] " + " ".join(command) + "\n")
        self.log.flush()
        started = time.perf_counter()
        try:
            done = subprocess.run(command, env=setting.environment(self.base_env), stdout=subprocess.PIPE,
                                  stderr=self.log, text=True, preexec_fn=self.limit_memory,
                                  timeout=time_cap or self.args.time_cap)
        except subprocess.TimeoutExpired:
            return {"impl": impl, "mode": mode, "error": "time cap", "failure": "timeout"}
        wall = time.perf_counter() - started
        self.load_averages.append(os.getloadavg()[0])
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        result = json.loads(lines[-1]) if lines else {"impl": impl, "mode": mode, "error": "no result"}
        result["wall_seconds"] = wall
        if done.returncode < 0:
            result["error"] = f"killed by signal {-done.returncode}"
        elif done.returncode != 0 and "error" not in result:
            result["error"] = f"exit status {done.returncode}"
        if "error" in result:
            text = result["error"].lower()
            oom = "memory" in text or "bad_alloc" in text or done.returncode == -9
            result["failure"] = "oom" if oom else "crash" if done.returncode < 0 else "error"
        self.log.write(json.dumps(result) + "\n")
        self.log.flush()
        print(f"  {impl:13} {mode:7} threads {setting.key:5} " +
              (f"{result['seconds']:.3f} s" if "seconds" in result else f"FAILED: {result['error']}"), flush=True)
        return result


def median_of(results, key):
    values = [r[key] for r in results if key in r and "error" not in r]
    return statistics.median(values) if values else None


def relative_l2(ours_path, peer_path):
    if not (os.path.exists(ours_path) and os.path.exists(peer_path)):
        return None
    a = np.fromfile(ours_path, dtype="<f4").astype(np.float64)
    b = np.fromfile(peer_path, dtype="<f4").astype(np.float64)
    if a.size != b.size or a.size == 0:
        return None
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def least_frame_cosine(path, reference_path, width=1024):
    """The smallest cosine similarity between matching frames of two feature dumps."""
    if not (os.path.exists(path) and os.path.exists(reference_path)):
        return None
    a = np.fromfile(path, dtype="<f4").astype(np.float64).reshape(-1, width)
    b = np.fromfile(reference_path, dtype="<f4").astype(np.float64).reshape(-1, width)
    if a.shape != b.shape:
        return None
    return float(np.min(np.sum(a * b, 1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))))


def cpu_has_bfloat16():
    with open("/proc/cpuinfo") as info:
        return any(line.startswith("flags") and " avx512_bf16" in line for line in info)


# ---- the benchmark ---------------------------------------------------------------


def interleaved(runner, rounds, settings, jobs, impls, after_round=None):
    """jobs: {name: (mode, kwargs)}. Per round, per thread setting, per job:
    each side in turn; after_round(results, rounds done). The first round at
    the first setting dumps the outputs for the cross-check. A compiled peer
    that failed on every earlier round of a job is not retried."""
    results = {(s.key, name): {impl: [] for impl in impls(mode)} for s in settings
               for name, (mode, _) in jobs.items()}
    for r in range(rounds):
        print(f"round {r + 1}/{rounds}", flush=True)
        for setting in settings:
            for name, (mode, kwargs) in jobs.items():
                cell = results[(setting.key, name)]
                for impl in impls(mode):
                    earlier = cell[impl]
                    if impl == "peer-compiled" and earlier and all("error" in e for e in earlier):
                        continue
                    options = dict(kwargs)
                    if r == 0 and setting is settings[0] and "dump" in options:
                        options["dump"] = options["dump"].format(impl=impl)
                    else:
                        options.pop("dump", None)
                    earlier.append(runner.run(impl, mode, setting, **options))
        if after_round:
            after_round(results, r + 1)
    return results


def paired_ratio(pair, other, side="ours"):
    """Median over the rounds of side/other (side: ours unless given) within a
    round: the sides of a round ran back to back, so the machine's drifting
    load cancels best here."""
    ratios = [o["seconds"] / p["seconds"] for o, p in zip(pair.get(side, []), pair.get(other, []))
              if "error" not in o and "error" not in p and p["seconds"] > 0]
    return f"{statistics.median(ratios):.2f}" if ratios else "—"


def fmt_seconds(value):
    return "—" if value is None else f"{value:.3f}"


def fmt_mb(kb):
    return "—" if kb is None or kb < 0 else f"{kb / 1024:.0f}"


def describe(results):
    """Medians of the successful runs: seconds, whole-run peak RSS, peak RSS
    during the calls and its growth over the loaded state (kB); or the failure."""
    good = [r for r in results if "error" not in r]
    if not good:
        if not results:
            return {"failure": "not run"}
        failure = results[0].get("failure", "error")
        names = {"oom": "out of memory", "timeout": "time cap", "crash": results[0].get("error")}
        return {"failure": names.get(failure, "failed"), "error": results[0].get("error")}
    growth = [r["call_peak_rss_kb"] - r["rss_before_calls_kb"] for r in good
              if r.get("call_peak_rss_kb", -1) >= 0 and r.get("rss_before_calls_kb", -1) >= 0]
    return {"seconds": median_of(good, "seconds"), "rss": median_of(good, "peak_rss_kb"),
            "call_rss": median_of(good, "call_peak_rss_kb"), "first": median_of(good, "first_call_seconds"),
            "threads": median_of(good, "threads"),
            "growth": statistics.median(growth) if growth else None, "failure": None}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"), help="the build to measure")
    parser.add_argument("--other", action="store_true",
                        help="measure instead the other libtorch's build beside it (" +
                             ", ".join(f"{v}/ beside a {k} one" for k, v in OTHER_BUILD.items()) + ")")
    parser.add_argument("--python", help="the peer's interpreter (default: the one of the build's PyTorch)")
    parser.add_argument("--long", action="store_true", help="cost against length up to 300 s")
    parser.add_argument("--runs", type=int, default=5, help="interleaved rounds")
    parser.add_argument("--threads", default="1,4,all,unset",
                        help="thread settings: counts, 'all' (the allowed cores), 'unset' (no variables)")
    parser.add_argument("--long-threads", default="4", help="thread setting of the cost-against-length runs")
    parser.add_argument("--warmup", type=int, default=1, help="untimed calls before the timed one")
    parser.add_argument("--precisions", default="float32,bfloat16",
                        help="our precisions: float32, and bfloat16 where the CPU has its instructions")
    parser.add_argument("--mem-cap-gb", type=float, default=12.0, help="address-space cap of every run")
    parser.add_argument("--time-cap", type=float, default=900.0, help="seconds before a run is stopped")
    parser.add_argument("--output", help="results file (default: bench/results.md, bench/results-long.md with --long)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.other:
        args.build_dir = os.path.join(os.path.dirname(args.build_dir), OTHER_BUILD[build_torch(args.build_dir)[0]])
    kind, libtorch, python = build_torch(args.build_dir)
    args.python = args.python or python
    peer_torch = python_torch_version(args.python)
    if major_minor(peer_torch) != major_minor(libtorch):
        sys.exit(f"{args.python} runs PyTorch {peer_torch} but {args.build_dir} links libtorch {libtorch}; "
                 "give --python of the same version")
    if not os.path.exists(os.path.join(args.build_dir, "bench", "timbre_bench")):
        sys.exit(f"{args.build_dir}/bench/timbre_bench is missing: build the target timbre_bench there first")
    args.output = args.output or os.path.join(BENCH_DIR, "results-long.md" if args.long else "results.md")
    compiling = major_minor(peer_torch) >= (2, 0)

    out_dir = os.path.join(BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, freevc = ensure_models(args.build_dir, os.path.join(BENCH_DIR, "models"))
    runner = Runner(args, wavlm, freevc, out_dir)
    audio = {s: make_audio(os.path.join(out_dir, f"source-{s}s.f32"), s, seed=1) for s in (1, MAIN_SECONDS)}
    target = make_audio(os.path.join(out_dir, f"target-{TARGET_SECONDS}s.f32"), TARGET_SECONDS, seed=2)
    dump = os.path.join(out_dir, "{impl}-%s.f32")
    for stale in ("features-10s", "audio-10s"):
        for impl in ("ours", "peer", "peer-compiled"):
            if os.path.exists(dump.format(impl=impl) % stale):
                os.remove(dump.format(impl=impl) % stale)

    bfloat16 = "bfloat16" in args.precisions.split(",") and cpu_has_bfloat16()

    def impls(mode):
        ours = ("ours", BFLOAT16_SIDE) if bfloat16 and mode in ("extract", "convert") else ("ours",)
        return ours + (("peer", "peer-compiled") if compiling and mode in ("extract", "convert") else ("peer",))

    started = time.time()
    settings = parse_settings(args.threads)
    jobs = {
        "sgemm": ("sgemm", {}),
        "extract10": ("extract", {"source": audio[MAIN_SECONDS], "dump": dump % "features-10s"}),
        "convert10": ("convert", {"source": audio[MAIN_SECONDS], "target": target, "dump": dump % "audio-10s"}),
        "load": ("load", {"warmup": 0}),
    }

    def write_report(results, rounds, long_results=None):
        """Written after every round, so that a run stopped early leaves the
        rounds it finished."""
        check = {}
        for what, stem in (("features", "features-10s"), ("audio", "audio-10s")):
            peer_path = dump.format(impl="peer") % stem
            check[what] = {other: relative_l2(dump.format(impl=other) % stem, peer_path)
                           for other in ("ours", "peer-compiled")}
            check[what]["bf16"] = relative_l2(dump.format(impl=BFLOAT16_SIDE) % stem, dump.format(impl="ours") % stem)
        check["bf16 cosine"] = least_frame_cosine(dump.format(impl=BFLOAT16_SIDE) % "features-10s",
                                                  dump.format(impl="ours") % "features-10s")
        context = {"kind": kind, "libtorch": libtorch, "bfloat16": bfloat16, "peer_torch": peer_torch, "compiling": compiling,
                   "settings": settings, "elapsed": time.time() - started, "loads": runner.load_averages,
                   "blas_dir": runner.blas_dir, "rounds": rounds}
        section = render(args, context, results, long_results, check)
        write_section(args.output, section)
        return section

    results = interleaved(runner, args.runs, settings, jobs, impls,
                          after_round=None if args.long else write_report)
    section = None
    if args.long:
        long_setting = parse_settings(args.long_threads)[0]
        short = {"extract1": ("extract", {"source": audio[1]}),
                 "convert1": ("convert", {"source": audio[1], "target": target})}
        long_impls = ("ours", BFLOAT16_SIDE, "peer") if bfloat16 else ("ours", "peer")
        results.update(interleaved(runner, args.runs, [long_setting], short, lambda mode: long_impls))
        long_results = {}
        for seconds in (60, 300):
            source = make_audio(os.path.join(out_dir, f"source-{seconds}s.f32"), seconds, seed=1)
            print(f"{seconds} s source, one cold run of each side", flush=True)
            for name, mode, kwargs in (("extract", "extract", {}), ("convert", "convert", {"target": target})):
                long_results[(name, seconds)] = {impl: [runner.run(impl, mode, long_setting, source=source,
                                                                   warmup=0, **kwargs)] for impl in long_impls}
        section = write_report(results, args.runs, long_results)
    print()
    print(section or open(args.output).read())
    return 0


# ---- the report ------------------------------------------------------------------

TITLE = "# timbre against Python PyTorch"


def write_section(path, section):
    """The results file keeps one section per libtorch version: a run replaces
    its own and leaves the other build's, and the sections written by hand
    (the convolution methods per shape) after them."""
    sections = []
    if os.path.exists(path):
        with open(path) as file:
            text = file.read()
        sections = ["## " + part.rstrip("\n") + "\n" for part in text.split("\n## ")[1:]]
    heading = section.splitlines()[0]
    sections = [s for s in sections if s.splitlines()[0].split(",")[0] != heading.split(",")[0]]
    sections.append(section)
    sections.sort(key=lambda s: (not s.startswith("## libtorch "), s.splitlines()[0] if s.startswith("## libtorch ") else ""))
    with open(path, "w") as file:
        file.write(TITLE + "\n\n" + "\n".join(sections))


def rate_cell(flops, summary, peak):
    seconds = summary.get("seconds")
    if not flops or not seconds:
        return "—"
    rate = flops / seconds / 1e9
    return f"{rate:.0f} ({100 * rate / peak:.0f}%)" if peak else f"{rate:.0f}"


def render(args, context, results, long_results, check):
    settings, compiling = context["settings"], context["compiling"]
    sides = ("ours", "peer", "peer-compiled") if compiling else ("ours", "peer")
    lines = []
    add = lines.append
    source = "Debian package" if context["kind"] == "debian" else "pip wheel"
    loads = context["loads"]
    add(f"## libtorch {context['libtorch']}, {os.path.relpath(args.build_dir, ROOT)}/ ({source})")
    add("")
    add(f"Peer: bench/peer on PyTorch {context['peer_torch']} ({args.python}), the same networks as a skilled "
        "user writes them for inference: weight norms folded once at load, torch.inference_mode(), the "
        "framework's conv1d / conv_transpose1d, " +
        ("scaled_dot_product_attention with the relative position bias as a float mask; peer-compiled: the same "
         "modules through torch.compile (default inductor backend, compiled during the warm-up call)."
         if compiling else "attention as baddbmm + softmax + bmm (PyTorch 1.13 has no fused attention; "
                           "torch.compile needs PyTorch 2, so there is no compiled peer on this build)."))
    add("")
    rounds = context["rounds"]
    add(f"CPU, {rounds} interleaved round{'s' if rounds != 1 else ''} " +
        (f"(of {args.runs} asked for; the run was stopped early) " if rounds < args.runs else "") + "(per round, per thread setting, per job: " + ", ".join(sides) +
        "), every run its own process with the same environment; medians; ours/peer is the median of the "
        f"per-round ratios. Each run loads once, makes {args.warmup} untimed warm-up call(s), then times one call "
        "(load: one timed load). Threads N: OMP/OPENBLAS/MKL_NUM_THREADS=N and at::set_num_threads / "
        "torch.set_num_threads(N); unset: those variables removed and no thread call, each side's own default "
        "(threads it reported in brackets). Test weights: untrained, full size (bench/models). Inputs: seeded "
        f"synthetic 16 kHz audio, {MAIN_SECONDS} s source, conversion target {TARGET_SECONDS} s. "
        f"Run took {context['elapsed'] / 60:.1f} min. The machine is shared: 1-minute load average "
        f"sampled after every run: median {statistics.median(loads):.1f}, range {min(loads):.1f}–{max(loads):.1f}, "
        f"on {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} allowed)." +
        (f" Every side runs with LD_LIBRARY_PATH={context['blas_dir']}, the OpenMP OpenBLAS the library loads, "
         "so the peer's libtorch gets the same BLAS." if context["blas_dir"] else ""))
    add("")
    add(f"sgemm peak (torch.mm {SGEMM_SIZE}³ float32, best of {SGEMM_REPEAT} per run after a warm-up, "
        "best over the rounds), GFLOP/s, each side in its own framework; on a loaded machine a job that ran in a "
        "quieter moment than every sgemm run can exceed 100% of it:")
    add("")
    add("| Threads | ours | peer |")
    add("|---|---|---|")
    peaks = {}
    for setting in settings:
        cell = results[(setting.key, "sgemm")]
        peaks[setting.key] = {impl: max([r["gflops_best"] for r in cell[impl] if "gflops_best" in r], default=None)
                              for impl in ("ours", "peer")}
        add(f"| {thread_label(setting, cell)} | " +
            " | ".join("—" if peaks[setting.key][i] is None else f"{peaks[setting.key][i]:.0f}"
                       for i in ("ours", "peer")) + " |")
    add("")
    jobs = (("extract10", f"WavLM extraction, {MAIN_SECONDS} s", wavlm_flops(MAIN_SECONDS * SAMPLE_RATE)),
            ("convert10", f"Conversion, {MAIN_SECONDS} s source + {TARGET_SECONDS} s target",
             freevc_flops(MAIN_SECONDS * SAMPLE_RATE, TARGET_SECONDS * SAMPLE_RATE)),
            ("load", "Load (freevc_load with WavLM, then unload)", None))
    failures = []
    for key, label, flops in jobs:
        job_sides = sides if key != "load" else ("ours", "peer")
        if context["bfloat16"] and key != "load":
            job_sides = ("ours", BFLOAT16_SIDE) + job_sides[1:]
        peers = [i for i in job_sides if not i.startswith("ours")]
        names = {"ours": "ours", BFLOAT16_SIDE: "ours bf16", "peer": "peer", "peer-compiled": "compiled"}
        add(f"### {label}")
        add("")
        header = ["Threads"] + [f"{names[i]} (s)" for i in job_sides] + [f"ours/{names[i]}" for i in peers]
        if BFLOAT16_SIDE in job_sides:
            header += ["bf16/ours"]
        if flops:
            header += [f"{names[i]} GFLOP/s (% of peak)" for i in job_sides]
        header += ["peak RSS " + " / ".join(names[i] for i in job_sides) + " (MB)"]
        add("| " + " | ".join(header) + " |")
        add("|" + "---|" * len(header))
        for setting in settings:
            cell = results[(setting.key, key)]
            summary = {impl: describe(cell[impl]) for impl in job_sides}
            row = [thread_label(setting, cell)]
            for impl in job_sides:
                s = summary[impl]
                row.append(s["failure"] or fmt_seconds(s["seconds"]))
                if s["failure"] and s.get("error"):
                    failures.append(f"{label}, {names[impl]}, threads {setting.label()}: {s['error']}")
            row += [paired_ratio(cell, impl) for impl in peers]
            if BFLOAT16_SIDE in job_sides:
                row.append(paired_ratio(cell, "ours", side=BFLOAT16_SIDE))
            if flops:
                peak_side = {"ours": "ours", BFLOAT16_SIDE: "ours", "peer": "peer", "peer-compiled": "peer"}
                row += [rate_cell(flops, summary[i], peaks[setting.key][peak_side[i]]) for i in job_sides]
            row.append(" / ".join(fmt_mb(summary[i].get("rss")) for i in job_sides))
            add("| " + " | ".join(row) + " |")
        add("")
    if compiling:
        add("torch.compile's cost, paid in the warm-up call: first call (compilation + one call) in round 1 "
            "(empty compiler cache; later settings already reuse what earlier ones compiled) and the median over "
            "later rounds (cache warm), against the timed call:")
        add("")
        add("| Job | Threads | first call, round 1 (s) | first call, later rounds (s) | timed call (s) |")
        add("|---|---|---|---|---|")
        for key, label, _ in jobs[:2]:
            for setting in settings:
                runs = results[(setting.key, key)]["peer-compiled"]
                good = [r for r in runs if "error" not in r]
                first = fmt_seconds(runs[0]["first_call_seconds"]) if runs and "error" not in runs[0] else "—"
                later = median_of(runs[1:], "first_call_seconds")
                add(f"| {label.split(',')[0]} | {setting.label()} | {first} | {fmt_seconds(later)} | "
                    f"{fmt_seconds(median_of(good, 'seconds'))} |")
        add("")
    if failures:
        add("Failures: " + "; ".join(failures) + ".")
        add("")
    add(f"FLOPs counted: WavLM {MAIN_SECONDS} s {wavlm_flops(MAIN_SECONDS * SAMPLE_RATE) / 1e9:.0f} GFLOP, "
        f"conversion {freevc_flops(MAIN_SECONDS * SAMPLE_RATE, TARGET_SECONDS * SAMPLE_RATE) / 1e9:.0f} GFLOP "
        "(2 per multiply-add of every matrix product and convolution; formulas in bench/run_bench.py); % of peak "
        "is against the same side's sgemm peak at the same thread setting (the compiled peer's against the peer's, "
        "ours in bf16 against our float32 sgemm). "
        "Peak RSS: getrusage ru_maxrss of the whole run (loading included).")
    add("")
    add(f"Numerical cross-check at threads {settings[0].label()}, same input, relative L2 difference "
        "||x - peer|| / ||peer||: " + "; ".join(
            f"{what} ({MAIN_SECONDS} s): ours {fmt_rel(check[what]['ours'])}" +
            (f", compiled {fmt_rel(check[what]['peer-compiled'])}" if compiling else "")
            for what in ("features", "audio")) + ".")
    add("")
    if context["bfloat16"]:
        add("Precision: ours bf16 is ours loaded with TIMBRE_PRECISION_BFLOAT16 (products and convolutions in "
            "bfloat16 with float32 sums, the rest in float32; weights converted once at load, their copies in its "
            "peak RSS); bf16/ours is the median of the per-round time ratios. Against our float32 output on the "
            f"same input: features relative L2 {fmt_rel(check['features']['bf16'])}, least frame cosine " +
            ("—" if check["bf16 cosine"] is None else f"{check['bf16 cosine']:.5f}") +
            f"; audio relative L2 {fmt_rel(check['audio']['bf16'])}.")
        add("")
    if long_results:
        render_long(args, lines, results, long_results)
    return "\n".join(lines)


def thread_label(setting, cell):
    if setting.threads is not None:
        return setting.label()
    reported = [median_of(cell[impl], "threads") for impl in ("ours", "peer")]
    return "unset (" + ", ".join(f"{name} {'?' if n is None else int(n)}"
                                  for name, n in zip(("ours", "peer"), reported)) + ")"


def render_long(args, lines, results, long_results):
    add = lines.append
    setting = parse_settings(args.long_threads)[0]
    add(f"### Cost against length, threads {setting.label()}")
    add("")
    add("Time of the call; peak RSS (MB) while the calls run, weights resident, with in brackets its growth over "
        "the loaded state (the resident high-water mark is reset after loading). 1 and 10 s: medians as above; "
        "60 and 300 s: one cold run of each side (no warm-up). "
        f"Every run is capped at {args.mem_cap_gb:.0f} GB of address space and {args.time_cap:.0f} s.")
    add("")
    bfloat16 = BFLOAT16_SIDE in next(iter(long_results.values()))
    add("| Task | Source | ours (s) | " + ("ours bf16 (s) | bf16/ours | " if bfloat16 else "") +
        "peer (s) | ours/peer | ours RSS in call (MB) | " + ("ours bf16 RSS in call (MB) | " if bfloat16 else "") +
        "peer RSS in call (MB) |")
    add("|---|---|---|---|---|---|---|" + ("---|---|---|" if bfloat16 else ""))
    for name in ("extract", "convert"):
        label = "WavLM extraction" if name == "extract" else "conversion"
        cells = [(1, results[(setting.key, f"{name}1")])]
        if (setting.key, f"{name}{MAIN_SECONDS}") in results:
            cells.append((MAIN_SECONDS, results[(setting.key, f"{name}{MAIN_SECONDS}")]))
        cells += [(s, long_results[(name, s)]) for s in (60, 300) if (name, s) in long_results]
        for seconds, pair in cells:
            sides = {impl: describe(pair.get(impl, [])) for impl in ("ours", BFLOAT16_SIDE, "peer")}
            time_of = {impl: s["failure"] or fmt_seconds(s.get("seconds")) for impl, s in sides.items()}
            add(f"| {label} | {seconds} s | {time_of['ours']} | " +
                (f"{time_of[BFLOAT16_SIDE]} | {paired_ratio(pair, 'ours', side=BFLOAT16_SIDE)} | " if bfloat16 else "") +
                f"{time_of['peer']} | {paired_ratio(pair, 'peer')} | {fmt_call_rss(sides['ours'])} | " +
                (f"{fmt_call_rss(sides[BFLOAT16_SIDE])} | " if bfloat16 else "") + f"{fmt_call_rss(sides['peer'])} |")
    add("")


def fmt_call_rss(summary):
    if summary["failure"]:
        return "—"
    return f"{fmt_mb(summary['call_rss'])} (+{fmt_mb(summary['growth'])})"


def fmt_rel(value):
    return "not compared" if value is None else f"{value:.2e}"


if __name__ == "__main__":
    sys.exit(main())
