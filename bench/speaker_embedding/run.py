"""Speaker embedding time against the thread pool's size, on an idle machine
and with the other cores kept busy by a CPU burner this script starts itself
(one spinning process per core but one), through freevc_speaker_embedding
(whose small stages run on their own thread count whatever the pool's size)
and, with --pool-reference, the same stages run straight on the pool.

Every measurement is its own process of speaker_embedding_bench; the settings
run interleaved over rounds and the table reports medians. A setting through
the library more than 10% slower than one thread is marked in the table and
named on stderr.

Run with /usr/bin/python3; see `make bench`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(BENCH_DIR))
sys.path.insert(0, os.path.dirname(BENCH_DIR))
from machine_bench import burners  # noqa: E402

TOLERANCE = 1.10  # slowest allowed, relative to one thread


def measure(binary, threads, seconds, direct, repeat):
    command = [binary, "--threads", str(threads), "--seconds", str(seconds), "--rounds", str(repeat)]
    if direct:
        command.append("--direct")
    environment = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    completed = subprocess.run(command, capture_output=True, text=True, env=environment, check=True)
    return json.loads(completed.stdout.strip().splitlines()[-1])["median"]


def usable_cores():
    return len(os.sched_getaffinity(0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", default="5,30", help="target lengths, seconds")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (processes per setting)")
    parser.add_argument("--repeat", type=int, default=3, help="timed calls in each process")
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results.md"))
    parser.add_argument("--pool-reference", choices=("idle", "both", "none"), default="none",
                        help="where to also time the stages straight on the pool (minutes a call on a busy machine)")
    args = parser.parse_args()

    binary = os.path.join(args.build_dir, "bench", "speaker_embedding", "speaker_embedding_bench")
    cores = usable_cores()
    thread_settings = sorted({1, min(4, cores), cores})
    lengths = [float(text) for text in args.seconds.split(",")]
    rows = []
    slower = []
    for load in ("idle", "busy"):
        with burners(cores - 1 if load == "busy" else 0):
            for seconds in lengths:
                sides = (False, True) if args.pool_reference in ("both", load) else (False,)
                times = {(direct, threads): [] for direct in sides for threads in thread_settings}
                for _ in range(args.rounds):
                    for key in times:
                        times[key].append(measure(binary, key[1], seconds, key[0], args.repeat))
                medians = {key: statistics.median(values) for key, values in times.items()}
                one = medians[(False, 1)]
                for threads in thread_settings:
                    ours = medians[(False, threads)]
                    ratio = ours / one
                    mark = "" if ratio <= TOLERANCE else " SLOWER"
                    if mark:
                        slower.append(f"{load}, {seconds:g} s, {threads} threads: {ratio:.2f}x one thread")
                    pool = medians.get((True, threads))
                    rows.append(
                        f"| {load} | {seconds:g} | {threads} | {ours:.3f} | {ratio:.2f}{mark} "
                        f"| {'-' if pool is None else f'{pool:.3f}'} |"
                    )
                print("\n".join(rows[-len(thread_settings):]), flush=True)

    lines = [
        "# Speaker embedding against threads",
        "",
        f"`make bench` ({os.path.relpath(args.build_dir, ROOT)}, {cores} usable cores; busy: {cores - 1} spinning "
        f"processes). Medians of {args.rounds} processes of {args.repeat} timed calls, seconds. "
        "Through the library the small stages run on their own thread count; *on the pool* runs the same "
        "stages straight on the pool's threads.",
        "",
        "| machine | target s | pool threads | embedding s | vs 1 thread | on the pool s |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        "No setting more than 10% slower than one thread." if not slower else "Slower than one thread by more "
        "than 10%: " + "; ".join(slower) + ".",
        "",
    ]
    with open(args.output, "w") as out:
        out.write("\n".join(lines))
    print(f"wrote {args.output}")
    if slower:
        print("slower than one thread: " + "; ".join(slower), file=sys.stderr)


if __name__ == "__main__":
    main()
