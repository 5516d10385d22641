"""Benchmark driver: timbre (bench/timbre_bench) against the same networks in
Python PyTorch eager mode (bench/peer), on the same weight files, the same
libtorch and the same thread count.

Every measurement is its own process, so each peak resident size belongs to
one measurement. Ours and the peer run interleaved (ours, peer, ours, peer,
...) and the tables report medians. The peer also serves as a numerical
cross-check: features and converted audio of both are compared on the same
input.

Run with /usr/bin/python3 (it needs numpy); see `make bench` and `make bench-long`.
"""
import argparse
import json
import os
import resource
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


# ---- running one measurement ---------------------------------------------------


class Runner:
    def __init__(self, args, wavlm, freevc, out_dir):
        self.args, self.wavlm, self.freevc, self.out_dir = args, wavlm, freevc, out_dir
        self.ours = os.path.join(args.build_dir, "bench", "timbre_bench")
        self.peer = [sys.executable, os.path.join(BENCH_DIR, "peer", "peer_bench.py")]
        self.env = dict(os.environ)
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            self.env[name] = str(args.threads)
        self.log = open(os.path.join(out_dir, "bench.log"), "w")

    def limit_memory(self):
        cap = int(self.args.mem_cap_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    def run(self, impl, mode, source=None, target=None, dump=None, warmup=None, time_cap=None):
        command = ([self.ours] if impl == "ours" else list(self.peer)) + [mode, "--threads", str(self.args.threads)]
        command += ["--warmup", str(self.args.warmup if warmup is None else warmup)]
        if mode in ("convert", "load"):
            command += ["--freevc", self.freevc]
        if mode != "sgemm":
            command += ["--wavlm", self.wavlm]
        for key, value in (("source", source), ("target", target), ("dump", dump)):
            if value:
                command += ["--" + key, value]
        if mode == "sgemm":
            command += ["--repeat", "10"]
        self.log.write("$ " + " ".join(command) + "\n")
        self.log.flush()
        started = time.perf_counter()
        try:
            done = subprocess.run(command, env=self.env, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                  preexec_fn=self.limit_memory, timeout=time_cap or self.args.time_cap)
        except subprocess.TimeoutExpired:
            return {"impl": impl, "mode": mode, "error": "time cap", "failure": "timeout"}
        wall = time.perf_counter() - started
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
        print(f"  {impl:4} {mode:7} " + (f"{result['seconds']:.2f} s" if "seconds" in result else
                                         f"FAILED: {result['error']}"), flush=True)
        return result


def median_of(results, key):
    values = [r[key] for r in results if key in r and "error" not in r]
    return statistics.median(values) if values else None


def relative_l2(ours_path, peer_path):
    a = np.fromfile(ours_path, dtype="<f4").astype(np.float64)
    b = np.fromfile(peer_path, dtype="<f4").astype(np.float64)
    if a.size != b.size or a.size == 0:
        return None
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


# ---- the benchmark ---------------------------------------------------------------


def interleaved(runner, rounds, jobs):
    """jobs: {name: (mode, kwargs)}; per round ours then peer for each job
    (the sgemm peak is measured on our side only)."""
    results = {name: {"ours": [], "peer": []} for name in jobs}
    for r in range(rounds):
        print(f"round {r + 1}/{rounds}", flush=True)
        for name, (mode, kwargs) in jobs.items():
            for impl in ("ours",) if mode == "sgemm" else ("ours", "peer"):
                options = dict(kwargs)
                if r == 0 and "dump" in options:
                    options["dump"] = options["dump"].format(impl=impl)
                else:
                    options.pop("dump", None)
                results[name][impl].append(runner.run(impl, mode, **options))
    return results


def paired_ratio(pair):
    """Median over the rounds of ours/peer within a round: the two sides of a
    round ran back to back, so the machine's drifting load cancels best here."""
    ratios = [o["seconds"] / p["seconds"] for o, p in zip(pair["ours"], pair["peer"])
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
        failure = results[0].get("failure", "error") if results else "error"
        names = {"oom": "out of memory", "timeout": "time cap", "crash": results[0].get("error") if results else ""}
        return {"failure": names.get(failure, "failed")}
    growth = [r["call_peak_rss_kb"] - r["rss_before_calls_kb"] for r in good
              if r.get("call_peak_rss_kb", -1) >= 0 and r.get("rss_before_calls_kb", -1) >= 0]
    return {"seconds": median_of(good, "seconds"), "rss": median_of(good, "peak_rss_kb"),
            "call_rss": median_of(good, "call_peak_rss_kb"),
            "growth": statistics.median(growth) if growth else None, "failure": None}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--long", action="store_true", help="cost against length up to 300 s")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of each side")
    parser.add_argument("--threads", type=int, default=4, help="intra-op threads of both sides")
    parser.add_argument("--warmup", type=int, default=1, help="untimed calls before the timed one")
    parser.add_argument("--mem-cap-gb", type=float, default=12.0, help="address-space cap of every run")
    parser.add_argument("--time-cap", type=float, default=900.0, help="seconds before a run is stopped")
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results.md"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    out_dir = os.path.join(BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, freevc = ensure_models(args.build_dir, os.path.join(BENCH_DIR, "models"))
    runner = Runner(args, wavlm, freevc, out_dir)
    audio = {s: make_audio(os.path.join(out_dir, f"source-{s}s.f32"), s, seed=1) for s in (1, MAIN_SECONDS)}
    target = make_audio(os.path.join(out_dir, f"target-{TARGET_SECONDS}s.f32"), TARGET_SECONDS, seed=2)
    dump = os.path.join(out_dir, "{impl}-%s.f32")

    started = time.time()
    jobs = {
        "sgemm": ("sgemm", {}),
        "extract10": ("extract", {"source": audio[MAIN_SECONDS], "dump": dump % "features-10s"}),
        "convert10": ("convert", {"source": audio[MAIN_SECONDS], "target": target, "dump": dump % "audio-10s"}),
        "load": ("load", {"warmup": 0}),
        "extract1": ("extract", {"source": audio[1]}),
        "convert1": ("convert", {"source": audio[1], "target": target}),
    }
    results = interleaved(runner, args.runs, jobs)
    sgemm = median_of(results["sgemm"]["ours"], "gflops_best")

    long_results = {}
    if args.long:
        for seconds in (60, 300):
            source = make_audio(os.path.join(out_dir, f"source-{seconds}s.f32"), seconds, seed=1)
            print(f"{seconds} s source, one cold run of each side", flush=True)
            for name, mode, kwargs in (("extract", "extract", {}), ("convert", "convert", {"target": target})):
                long_results[(name, seconds)] = {
                    impl: [runner.run(impl, mode, source=source, warmup=0, **kwargs)] for impl in ("ours", "peer")}

    check = {
        "features": relative_l2(os.path.join(out_dir, "ours-features-10s.f32"),
                                os.path.join(out_dir, "peer-features-10s.f32")),
        "audio": relative_l2(os.path.join(out_dir, "ours-audio-10s.f32"), os.path.join(out_dir, "peer-audio-10s.f32")),
    }
    report = render(args, results, long_results, sgemm, check, time.time() - started)
    with open(args.output, "w") as file:
        file.write(report)
    print()
    print(report)
    return 0


def render(args, results, long_results, sgemm, check, elapsed):
    lines = []
    add = lines.append
    add("# timbre against Python PyTorch eager mode")
    add("")
    add(f"Same machine, same libtorch ({libtorch_version()}), CPU, {args.threads} intra-op threads on both sides "
        f"(at::set_num_threads / torch.set_num_threads, OMP/OPENBLAS/MKL_NUM_THREADS={args.threads}); "
        f"{args.runs} interleaved runs of each side (ours, peer, ours, peer, ...), each in its own process; "
        f"medians; ours/peer is the median of the per-round ratios. Each run loads once, makes {args.warmup} untimed warm-up call(s), then times one call. "
        f"Peer: bench/peer, the same networks written in plain eager PyTorch under torch.inference_mode(), "
        f"loading the same weight files. Test weights: untrained, full size ({os.path.relpath(BENCH_DIR, ROOT)}/models). "
        f"Inputs: seeded synthetic 16 kHz audio; conversion target {TARGET_SECONDS} s. "
        f"Run took {elapsed / 60:.1f} min; load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs.")
    add("")
    add("| Task | ours (s) | peer (s) | ours/peer | ours peak RSS (MB) | peer peak RSS (MB) | "
        "ours GFLOP/s | % of sgemm peak |")
    add("|---|---|---|---|---|---|---|---|")
    rows = (("extract10", f"WavLM extraction, {MAIN_SECONDS} s", wavlm_flops(MAIN_SECONDS * SAMPLE_RATE)),
            ("convert10", f"conversion, {MAIN_SECONDS} s source", freevc_flops(MAIN_SECONDS * SAMPLE_RATE,
                                                                              TARGET_SECONDS * SAMPLE_RATE)),
            ("load", "freevc_load + WavLM, then unload", None))
    for key, label, flops in rows:
        ours, peer = describe(results[key]["ours"]), describe(results[key]["peer"])
        ours_s, peer_s = ours.get("seconds"), peer.get("seconds")
        ratio = paired_ratio(results[key])
        rate = f"{flops / ours_s / 1e9:.0f}" if flops and ours_s else "—"
        share = f"{100 * flops / ours_s / 1e9 / sgemm:.0f}%" if flops and ours_s and sgemm else "—"
        add(f"| {label} | {ours['failure'] or fmt_seconds(ours_s)} | {peer['failure'] or fmt_seconds(peer_s)} | "
            f"{ratio} | {fmt_mb(ours.get('rss'))} | {fmt_mb(peer.get('rss'))} | {rate} | {share} |")
    add("")
    add(f"sgemm peak (torch::mm 2048 x 2048 x 2048, float32, best of 10 per run, median over runs): "
        f"{sgemm:.0f} GFLOP/s." if sgemm else "sgemm peak: not measured.")
    transformer = transformer_flops(MAIN_SECONDS * SAMPLE_RATE)
    extract_s = describe(results["extract10"]["ours"]).get("seconds")
    if sgemm and extract_s:
        add(f"WavLM's transformer ({transformer / 1e9:.0f} of the {wavlm_flops(MAIN_SECONDS * SAMPLE_RATE) / 1e9:.0f} "
            f"GFLOP of a {MAIN_SECONDS} s extraction): at least {transformer / extract_s / 1e9:.0f} GFLOP/s, "
            f"{100 * transformer / extract_s / 1e9 / sgemm:.0f}% of the sgemm peak (its FLOPs over the whole "
            f"extraction's time, a lower bound).")
    add(f"FLOPs counted: WavLM {MAIN_SECONDS} s {wavlm_flops(MAIN_SECONDS * SAMPLE_RATE) / 1e9:.0f} GFLOP, "
        f"conversion {freevc_flops(MAIN_SECONDS * SAMPLE_RATE, TARGET_SECONDS * SAMPLE_RATE) / 1e9:.0f} GFLOP "
        f"(2 per multiply-add of every matrix product and convolution; formulas in bench/run_bench.py).")
    add("Peak RSS: getrusage ru_maxrss of the whole run (loading included).")
    add("")
    add("Numerical cross-check, same input, relative L2 difference ||ours - peer|| / ||peer||: "
        f"WavLM features ({MAIN_SECONDS} s) {fmt_rel(check['features'])}, "
        f"converted audio ({MAIN_SECONDS} s) {fmt_rel(check['audio'])}.")
    add("")
    add("## Cost against length")
    add("")
    add("Time of the call; peak RSS (MB) while the calls run, weights resident, with in brackets its growth over "
        "the loaded state (the resident high-water mark is reset after loading). " +
        ("1 and 10 s: medians as above; 60 and 300 s: one cold run of each side (no warm-up)." if long_results
         else "1 and 10 s: medians as above (`make bench-long` adds 60 and 300 s)."))
    add(f"Every run is capped at {args.mem_cap_gb:.0f} GB of address space and {args.time_cap:.0f} s.")
    add("")
    add("| Task | Source | ours (s) | peer (s) | ours/peer | ours RSS in call (MB) | peer RSS in call (MB) |")
    add("|---|---|---|---|---|---|---|")
    for name in ("extract", "convert"):
        label = "WavLM extraction" if name == "extract" else "conversion"
        cells = [(1, results[f"{name}1"]), (MAIN_SECONDS, results[f"{name}{MAIN_SECONDS}"])]
        cells += [(s, long_results[(name, s)]) for s in (60, 300) if (name, s) in long_results]
        for seconds, pair in cells:
            ours, peer = describe(pair["ours"]), describe(pair["peer"])
            ours_s, peer_s = ours.get("seconds"), peer.get("seconds")
            ratio = paired_ratio(pair)
            add(f"| {label} | {seconds} s | {ours['failure'] or fmt_seconds(ours_s)} | "
                f"{peer['failure'] or fmt_seconds(peer_s)} | {ratio} | {fmt_call_rss(ours)} | {fmt_call_rss(peer)} |")
    add("")
    return "\n".join(lines)


def fmt_call_rss(summary):
    if summary["failure"]:
        return "—"
    return f"{fmt_mb(summary['call_rss'])} (+{fmt_mb(summary['growth'])})"


def fmt_rel(value):
    return "not compared" if value is None else f"{value:.2e}"


def libtorch_version():
    try:
        import torch  # the Debian package the peer runs on
        return torch.__version__
    except ImportError:
        return "unknown"


if __name__ == "__main__":
    sys.exit(main())
