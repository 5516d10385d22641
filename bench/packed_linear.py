"""The network's four linear layer shapes (10 s of audio: 500 frames) in
float32 and bfloat16, by the route the library takes for a plain weight
(oneDNN's 1x1 convolution, which reorders the weight on every call) and by
oneDNN's product of a weight reordered once (mkldnn::_linear_pointwise, only
in PyTorch 2). GFLOP/s, median of 30 calls after 3 warm-ups; the last line
sums each route's time over the four shapes.

Usage: .venv/bin/python bench/packed_linear.py [--threads 1,4,15] [--frames 500]
"""
import argparse
import time

import torch

SHAPES = [(1024, 3072), (1024, 1024), (1024, 4096), (4096, 1024)]  # q/k/v, out, fc1, fc2


def median_seconds(call, runs=30):
    for _ in range(3):
        call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return sorted(times)[runs // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,4,15")
    parser.add_argument("--frames", type=int, default=500)
    args = parser.parse_args()
    frames = args.frames
    for threads in [int(t) for t in args.threads.split(",")]:
        torch.set_num_threads(threads)
        print(f"threads {threads}")
        totals = {}
        for fan_in, fan_out in SHAPES:
            flop = 2 * frames * fan_in * fan_out
            row = []
            for dtype in (torch.float32, torch.bfloat16):
                x = torch.randn(frames, fan_in).to(dtype)
                w = torch.randn(fan_out, fan_in).to(dtype)
                b = torch.randn(fan_out).to(dtype)
                image = x.unsqueeze(0).unsqueeze(0).permute(0, 3, 1, 2)
                kernel = w.reshape(fan_out, fan_in, 1, 1)
                packed = torch.ops.mkldnn._reorder_linear_weight(w, None)
                routes = {
                    "convolution": lambda: torch.ops.aten.mkldnn_convolution(
                        image, kernel, b, [0, 0], [1, 1], [1, 1], 1),
                    "packed": lambda: torch.ops.mkldnn._linear_pointwise(x, packed, b, "none", [], ""),
                }
                name = str(dtype).replace("torch.", "")
                for route, call in routes.items():
                    seconds = median_seconds(call)
                    totals[(name, route)] = totals.get((name, route), 0.0) + seconds
                    row.append(f"{name} {route} {flop / seconds / 1e9:.0f}")
            print(f"  {fan_in} -> {fan_out}: " + ", ".join(row))
        print("  ms over the four: " + ", ".join(f"{n} {r} {s * 1e3:.2f}" for (n, r), s in totals.items()))


if __name__ == "__main__":
    main()
