"""Long extractions through the command-line tool: `timbre features` on 60 s
and 300 s of synthesised speech (the 60 s are the start of the 300 s), the
full-size test weights, in float32 and bfloat16 (where the CPU has bfloat16
instructions), at 1, 4 and all threads and with the thread variables unset.
Each run is its own process: its wall time and peak resident size.
The sgemm peak (timbre_bench sgemm, the same libtorch) is measured at every
thread setting in the same run; the 300 s time is set against the FLOP count
over that peak, and against the 60 s time.

    /usr/bin/python3 bench/long_attention.py --build-dir build [--cli LABEL=PATH]... [--rounds N]
        [--threads 1,4,all,unset] [--precisions float32,bfloat16] [--profile] [--output FILE.md]

--cli measures other builds of the tool (e.g. a copy of an older one) beside
or instead of this build's, interleaved run by run, with this build's sgemm;
--profile records the 300 s extraction at all threads with perf.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
from run_bench import THREAD_VARIABLES, cpu_has_bfloat16, ensure_models, wavlm_flops  # noqa: E402

SAMPLE_RATE = 16000
LENGTHS = (60, 300)
SGEMM_SIZE = 4096
TEXT = (
    "The morning train left the station a little after seven, and the fields beyond the river were still grey "
    "with frost. Nobody on the platform seemed to mind the cold; a boy counted the carriages aloud while his "
    "mother read the timetable twice over. Somewhere behind the ticket office a radio was playing an old song "
    "about the sea, and the porter hummed along without knowing the words. "
    "By noon the weather had turned, and rain drummed on the roof of the market hall where the traders were "
    "packing away their crates of apples, onions and late tomatoes. Seven hundred and forty two people had "
    "signed the letter to the council, asking for a footbridge over the canal before the winter floods. "
)


def speech(out_dir):
    """16 kHz mono WAVs of LENGTHS seconds from espeak-ng (two voices in turn)."""
    paths = {s: os.path.join(out_dir, f"speech-{s}s.wav") for s in LENGTHS}
    if all(os.path.exists(p) for p in paths.values()):
        return paths
    if not shutil.which("espeak-ng"):
        sys.exit("espeak-ng is needed for the speech inputs (make demo installs it)")
    pieces, total, voice = [], 0, 0
    while total < max(LENGTHS) * SAMPLE_RATE:
        raw = os.path.join(out_dir, "speech-piece.wav")
        subprocess.run(["espeak-ng", "-v", ("en", "en-us")[voice % 2], "-w", raw, TEXT], check=True)
        with wave.open(raw) as w:
            rate = w.getframerate()
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        # Linear interpolation onto 16 kHz; the band above 8 kHz is near silent in this speech.
        positions = np.arange(int(len(samples) * SAMPLE_RATE / rate)) * rate / SAMPLE_RATE
        pieces.append(np.interp(positions, np.arange(len(samples)), samples))
        total += len(pieces[-1])
        voice += 1
    whole = np.concatenate(pieces)
    for seconds, path in paths.items():
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes(np.clip(whole[: seconds * SAMPLE_RATE], -32768, 32767).astype("<i2").tobytes())
    return paths


def environment(setting):
    env = dict(os.environ)
    for name in THREAD_VARIABLES:
        env.pop(name, None)
        if setting != "unset":
            env[name] = str(setting)
    return env


def thread_args(setting):
    return [] if setting == "unset" else ["--threads", str(setting)]


def timed(command, env):
    """(wall seconds, peak resident MB) of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    errors = child.stderr.read().decode(errors="replace")
    if status != 0:
        sys.exit(f"{' '.join(command)} failed:\n{errors}")
    return seconds, usage.ru_maxrss / 1024.0


def sgemm_peak(bench, setting):
    done = subprocess.run([bench, "sgemm", "--size", str(SGEMM_SIZE), "--repeat", "3"] + thread_args(setting),
                          env=environment(setting), stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["gflops_best"]


def precision_args(precision):
    return [] if precision == "float32" else ["--precision", precision]


def profile(cli, wav, out, wavlm, setting):
    """perf's hottest symbols of one 300 s extraction."""
    if subprocess.run(["perf", "stat", "-e", "instructions", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "perf is not usable here; no profile."
    data = os.path.join(os.path.dirname(out), "long-attention.perf.data")
    subprocess.run(["perf", "record", "-F", "199", "-o", data, "--", cli, "features", wav, out, "--wavlm", wavlm]
                   + thread_args(setting), env=environment(setting), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,symbol", "--percent-limit", "0.7"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    lines = [line for line in report.splitlines() if line.strip() and not line.startswith("#")]
    return "\n".join(lines[:25])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--cli", action="append", default=[],
                        help="LABEL=PATH of a timbre tool to measure (default: the build's, as 'this build')")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--threads", default="1,4,all,unset")
    parser.add_argument("--precisions", default="float32,bfloat16",
                        help="float32, and bfloat16 where the CPU has its instructions")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--output", help="also write the table to this file")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    tools = [tuple(item.split("=", 1)) for item in args.cli] or [("this build", os.path.join(build, "timbre"))]
    tools = [(label, os.path.abspath(path)) for label, path in tools]
    bench = os.path.join(build, "bench", "timbre_bench")
    out_dir = os.path.join(BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    wavlm, _ = ensure_models(build, os.path.join(BENCH_DIR, "models"))
    inputs = speech(out_dir)
    features = os.path.join(out_dir, "long-attention-features.npy")
    settings = [os.cpu_count() if s == "all" else s if s == "unset" else int(s) for s in args.threads.split(",")]
    precisions = [p for p in args.precisions.split(",") if p == "float32" or cpu_has_bfloat16()]

    times = {}
    peaks = {}
    started = time.time()
    for _ in range(args.rounds):
        for setting in settings:
            peaks.setdefault(setting, []).append(sgemm_peak(bench, setting))
            for seconds in LENGTHS:
                for label, cli in tools:
                    for precision in precisions:
                        command = ([cli, "features", inputs[seconds], features, "--wavlm", wavlm]
                                   + thread_args(setting) + precision_args(precision))
                        result = timed(command, environment(setting))
                        times.setdefault((label, precision, setting, seconds), []).append(result)
                        print(f"{label}, {precision}, {setting} threads, {seconds} s: {result[0]:.1f} s, "
                              f"{result[1]:.0f} MB", flush=True)

    samples = max(LENGTHS) * SAMPLE_RATE
    flops = wavlm_flops(samples)
    lines = [f"`timbre features` on espeak-ng speech, full-size test weights: medians of {args.rounds} round(s), "
             f"tools interleaved run by run; 300 s = {flops / 1e12:.1f} TFLOP; took {(time.time() - started) / 60:.0f} "
             f"min, load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs. FLOP / peak is "
             "against the float32 sgemm peak in both precisions.", "",
             "| tool | precision | threads | 60 s (s) | 300 s (s) | 300 s / 60 s | sgemm peak (GFLOP/s) | FLOP / peak (s) | "
             "300 s / (FLOP / peak) | peak RSS 60 s (MB) | peak RSS 300 s (MB) |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for label, _ in tools:
        for precision in precisions:
            for setting in settings:
                runs = {seconds: times[(label, precision, setting, seconds)] for seconds in LENGTHS}
                short, long = (statistics.median(t for t, _ in runs[seconds]) for seconds in LENGTHS)
                short_rss, rss = (statistics.median(r for _, r in runs[seconds]) for seconds in LENGTHS)
                peak = statistics.median(peaks[setting])
                ideal = flops / (peak * 1e9)
                lines.append(f"| {label} | {precision} | {setting} | {short:.1f} | {long:.1f} | {long / short:.1f} | "
                             f"{peak:.0f} | {ideal:.1f} | {long / ideal:.2f} | {short_rss:.0f} | {rss:.0f} |")
    if args.profile:
        setting = os.cpu_count()
        label, cli = tools[-1]
        lines += ["", f"perf profile of the 300 s extraction by {label} at {setting} threads "
                  "(share of samples by library and symbol):",
                  "", "```", profile(cli, inputs[300], features, wavlm, setting), "```"]
    table = "\n".join(lines)
    print(table)
    if args.output:
        with open(args.output, "w") as f:
            f.write(table + "\n\n")


if __name__ == "__main__":
    main()
