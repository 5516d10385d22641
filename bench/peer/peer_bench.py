"""The Python PyTorch counterpart of timbre_bench: the same modes, options
and one-line JSON result, on the same weight files.

  peer_bench.py extract --wavlm CKPT --source F32 [common options]
  peer_bench.py convert --freevc MANIFEST --wavlm CKPT --source F32 --target F32 [common options]
  peer_bench.py load    --freevc MANIFEST --wavlm CKPT [common options]
  peer_bench.py sgemm   [--size N] [common options]

Common options: --threads N (torch.set_num_threads; left alone without it),
--warmup N, --repeat N, --dump OUT.f32, --compile (the networks through
torch.compile with its default backend; the warm-up calls compile them).
"""
import argparse
import gc
import json
import os
import resource
import statistics
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import freevc_net  # noqa: E402
import wavlm_large  # noqa: E402


def reset_resident_peak():
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def status_kb(field):
    """A "VmHWM:" or "VmRSS:" line of /proc/self/status in kB, or -1."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def read_f32(path):
    return torch.from_numpy(np.fromfile(path, dtype="<f4").copy())


def time_calls(args, call):
    timed, first = [], None
    resettable = reset_resident_peak()
    before = status_kb("VmRSS:")
    total = args.warmup + max(1, args.repeat)
    for i in range(total):
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        if first is None:
            first = elapsed
        if i >= args.warmup:
            timed.append(elapsed)
    return timed, first, before, status_kb("VmHWM:") if resettable else -1


def dump(args, tensor):
    if args.dump:
        tensor.contiguous().numpy().astype("<f4").tofile(args.dump)


def compiled(args, model):
    return torch.compile(model) if args.compile else model


def run_extract(args, extra):
    source = read_f32(args.source)
    model = compiled(args, wavlm_large.load_wavlm(args.wavlm))

    last = {}

    def call():
        last["features"] = model(source.unsqueeze(0))[0]

    timing = time_calls(args, call)
    extra["frames"], extra["dim"] = last["features"].shape
    dump(args, last["features"])
    return timing


def run_convert(args, extra):
    source, target = read_f32(args.source), read_f32(args.target)
    freevc = compiled(args, freevc_net.load_freevc(args.freevc))
    wavlm = compiled(args, wavlm_large.load_wavlm(args.wavlm))

    last = {}

    def call():
        last["audio"] = freevc_net.convert(freevc, wavlm, source, target)

    timing = time_calls(args, call)
    extra["samples"] = last["audio"].numel()
    dump(args, last["audio"])
    return timing


def run_load(args, extra):
    def call():
        freevc = freevc_net.load_freevc(args.freevc)
        wavlm = wavlm_large.load_wavlm(args.wavlm)
        del freevc, wavlm
        gc.collect()

    return time_calls(args, call)


def run_sgemm(args, extra):
    torch.manual_seed(0)
    a, b = torch.randn(args.size, args.size), torch.randn(args.size, args.size)
    timing = time_calls(args, lambda: torch.mm(a, b))
    flops = 2.0 * args.size ** 3
    extra.update(size=args.size, gflops_best=flops / min(timing[0]) / 1e9,
                 gflops_median=flops / statistics.median(timing[0]) / 1e9)
    return timing


def first_line(failure):
    text = str(failure).strip()
    return (text.splitlines()[0][:300] if text else "") or type(failure).__name__


def report(result, extra, threads, code):
    """Prints one run's result as the JSON line the bench reads; returns the exit status."""
    result["threads"] = threads
    result["peak_rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result.update(extra)
    print(json.dumps(result), flush=True)
    return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["extract", "convert", "load", "sgemm"])
    parser.add_argument("--wavlm")
    parser.add_argument("--freevc")
    parser.add_argument("--source")
    parser.add_argument("--target")
    parser.add_argument("--dump")
    parser.add_argument("--threads", type=int)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--compile", action="store_true")
    args = parser.parse_args()
    if args.threads is not None:
        torch.set_num_threads(args.threads)
    result = {"impl": "peer-compiled" if args.compile else "peer", "mode": args.mode, "torch": torch.__version__}
    extra = {}
    try:
        with torch.inference_mode():
            timed, first, before, call_peak = {"extract": run_extract, "convert": run_convert, "load": run_load,
                                               "sgemm": run_sgemm}[args.mode](args, extra)
        result.update(seconds=statistics.median(timed), first_call_seconds=first, runs=timed,
                      rss_before_calls_kb=before, call_peak_rss_kb=call_peak)
        code = 0
    except MemoryError as failure:
        result["error"] = "out of memory: " + first_line(failure)
        code = 2
    except Exception as failure:  # a failed compilation is a result to report, whatever its type
        result["error"] = first_line(failure)
        code = 2
    return report(result, extra, torch.get_num_threads(), code)


if __name__ == "__main__":
    sys.exit(main())
