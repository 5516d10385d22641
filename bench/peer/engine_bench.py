"""The peer networks (bench/peer) exported to ONNX and run by the engines users
deploy with, ONNX Runtime and OpenVINO: the same modes, options and one-line
JSON result as peer_bench.py, on the same weight files.

  engine_bench.py extract --engine E --wavlm CKPT --source F32 [common options]
  engine_bench.py network --engine E --freevc MANIFEST --wavlm CKPT --source F32 --target F32 [common options]
  engine_bench.py convert --engine E --freevc MANIFEST --wavlm CKPT --source F32 --target F32 [common options]

network times the FreeVC network alone, from WavLM features and the speaker
embedding to the waveform; convert the whole conversion: WavLM and the
FreeVC network in the engine, the pipeline between them (trimming, loudness,
mel spectrogram, the speaker encoder's LSTM, peak normalisation) in eager
PyTorch on the same thread count, as peer_bench.py does it.

Engines: onnxruntime (every graph optimisation), onnxruntime-int8 (its
dynamic int8 quantisation of the matrix products), openvino (CPU, latency
hint, float32 inference precision), openvino-bf16 (its bfloat16 inference
precision hint). Graphs are exported once per input length with the dynamo
exporter and kept under --cache. Every engine's float32 result is checked
against the eager peer before it is timed: a relative L2 difference above
1e-4 is an error; the fast modes report theirs (relative_l2) beside the time.

Common options: --threads N (the engine's intra-op threads and
torch.set_num_threads), --warmup N, --repeat N, --dump OUT.f32, --cache DIR.
The engines come from PyPI into a folder of their own (the Makefile's
BENCH_ENGINES_DIR), given here by --packages and searched after the
interpreter's own packages.
"""
import argparse
import os
import shutil
import statistics
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import freevc_net  # noqa: E402
import peer_bench  # noqa: E402
import wavlm_large  # noqa: E402

ENGINES = ("onnxruntime", "onnxruntime-int8", "openvino", "openvino-bf16")
FLOAT32_TOLERANCE = 1e-4


class NetworkFromFeatures(torch.nn.Module):
    """The FreeVC network from WavLM features [1, T, 1024] (as WavLM gives them)
    and the embedding [1, 256, 1] to the waveform [1, 1, samples]."""

    def __init__(self, freevc):
        super().__init__()
        self.freevc = freevc

    def forward(self, features, g):
        return self.freevc(features.transpose(1, 2), g)


def export(module, inputs, folder):
    """Fixed-shape ONNX graph of module at inputs, folder/model.onnx, written
    once (into a scratch folder renamed when complete)."""
    path = os.path.join(folder, "model.onnx")
    if not os.path.exists(path):
        scratch = folder + ".partial"
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        program = torch.onnx.export(module, inputs, dynamo=True, optimize=True)
        program.save(os.path.join(scratch, "model.onnx"))
        os.replace(scratch, folder)
    return path


def quantised(path):
    """ONNX Runtime's dynamic int8 quantisation of a graph (weights int8 per
    tensor, activations quantised on the fly), written once beside it."""
    folder = os.path.dirname(path) + "-int8"
    out = os.path.join(folder, "model.onnx")
    if not os.path.exists(out):
        from onnxruntime.quantization import QuantType, quantize_dynamic  # noqa: PLC0415

        scratch = folder + ".partial"
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        quantize_dynamic(path, os.path.join(scratch, "model.onnx"), weight_type=QuantType.QInt8)
        os.replace(scratch, folder)
    return out


class Session:
    """One compiled graph in one engine: call(*arrays) -> first output."""

    def __init__(self, engine, path, threads):
        self.engine = engine
        if engine.startswith("onnxruntime"):
            import onnxruntime as ort  # noqa: PLC0415

            if engine == "onnxruntime-int8":
                path = quantised(path)
            options = ort.SessionOptions()
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
            if threads is not None:
                options.intra_op_num_threads = threads
                options.inter_op_num_threads = 1
            self.session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
            self.names = [i.name for i in self.session.get_inputs()]
        else:
            import openvino as ov  # noqa: PLC0415

            config = {"PERFORMANCE_HINT": "LATENCY",
                      "INFERENCE_PRECISION_HINT": "bf16" if engine == "openvino-bf16" else "f32"}
            if threads is not None:
                config["INFERENCE_NUM_THREADS"] = threads
            self.compiled = ov.Core().compile_model(path, "CPU", config)
            self.request = self.compiled.create_infer_request()

    def __call__(self, *arrays):
        arrays = [np.ascontiguousarray(a, dtype=np.float32) for a in arrays]
        if self.engine.startswith("onnxruntime"):
            return self.session.run(None, dict(zip(self.names, arrays)))[0]
        self.request.infer(arrays)
        return self.request.get_output_tensor(0).data.copy()


def relative_l2(x, reference):
    x, reference = np.asarray(x, np.float64).ravel(), np.asarray(reference, np.float64).ravel()
    return float(np.linalg.norm(x - reference) / np.linalg.norm(reference))


def checked(args, extra, name, value, reference):
    """Records value's difference from the eager peer; float32 engines must
    stay within FLOAT32_TOLERANCE."""
    difference = relative_l2(value, reference)
    extra[f"relative_l2_{name}"] = difference
    if args.engine in ("onnxruntime", "openvino") and not difference <= FLOAT32_TOLERANCE:
        raise RuntimeError(f"{args.engine} {name}: relative L2 {difference:.2e} against eager PyTorch, "
                           f"above {FLOAT32_TOLERANCE:.0e}")


def wavlm_session(args, wavlm, source, extra):
    """Session of WavLM at the source's length, checked against eager."""
    path = export(wavlm, (source.unsqueeze(0),), os.path.join(args.cache, f"wavlm-{source.numel()}"))
    session = Session(args.engine, path, args.threads)
    reference = wavlm(source.unsqueeze(0))
    checked(args, extra, "features", session(source.unsqueeze(0).numpy()), reference.numpy())
    return session, reference


def network_session(args, freevc, features, g, extra):
    network = NetworkFromFeatures(freevc).eval()
    path = export(network, (features, g), os.path.join(args.cache, f"freevc-{features.size(1)}"))
    session = Session(args.engine, path, args.threads)
    checked(args, extra, "audio", session(features.numpy(), g.numpy()), network(features, g).numpy())
    return session


def embedding_of(freevc, target):
    target = freevc_net.raise_loudness(freevc_net.trim(target))
    return freevc_net.speaker_embedding(freevc.enc_spk_ex, freevc_net.mel_spectrogram(target))


def run_extract(args, extra):
    source = peer_bench.read_f32(args.source)
    session, _ = wavlm_session(args, wavlm_large.load_wavlm(args.wavlm), source, extra)
    wave = source.unsqueeze(0).numpy()
    last = {}

    def call():
        last["features"] = session(wave)[0]

    timing = peer_bench.time_calls(args, call)
    extra["frames"], extra["dim"] = last["features"].shape
    peer_bench.dump(args, torch.from_numpy(last["features"]))
    return timing


def run_network(args, extra):
    source, target = peer_bench.read_f32(args.source), peer_bench.read_f32(args.target)
    freevc = freevc_net.load_freevc(args.freevc)
    features = wavlm_large.load_wavlm(args.wavlm)(source.unsqueeze(0))
    g = embedding_of(freevc, target)
    session = network_session(args, freevc, features, g, extra)
    arrays = (features.numpy(), g.numpy())
    last = {}

    def call():
        last["audio"] = session(*arrays)

    timing = peer_bench.time_calls(args, call)
    extra["samples"] = last["audio"].size
    peer_bench.dump(args, torch.from_numpy(last["audio"]).flatten())
    return timing


def run_convert(args, extra):
    source, target = peer_bench.read_f32(args.source), peer_bench.read_f32(args.target)
    freevc = freevc_net.load_freevc(args.freevc)
    wavlm_engine, features = wavlm_session(args, wavlm_large.load_wavlm(args.wavlm), source, extra)
    network_engine = network_session(args, freevc, features, embedding_of(freevc, target), extra)
    wave = source.unsqueeze(0).numpy()
    last = {}

    def call():
        features = wavlm_engine(wave)
        g = embedding_of(freevc, target).numpy()
        audio = torch.from_numpy(network_engine(features, g)).flatten()
        peak = audio.abs().max().item()
        if peak > 0.01:
            audio = audio * (np.float32(1.0) / np.float32(peak))
        last["audio"] = audio

    timing = peer_bench.time_calls(args, call)
    extra["samples"] = last["audio"].numel()
    peer_bench.dump(args, last["audio"])
    return timing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["extract", "network", "convert"])
    parser.add_argument("--engine", choices=ENGINES, required=True)
    parser.add_argument("--wavlm")
    parser.add_argument("--freevc")
    parser.add_argument("--source")
    parser.add_argument("--target")
    parser.add_argument("--dump")
    parser.add_argument("--cache", required=True)
    parser.add_argument("--packages", required=True)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    sys.path.append(args.packages)
    if args.threads is not None:
        torch.set_num_threads(args.threads)
    result = {"impl": args.engine, "mode": args.mode, "torch": torch.__version__}
    extra = {}
    try:
        # Not inference_mode: the exporter traces the modules.
        with torch.no_grad():
            timed, first, before, call_peak = {"extract": run_extract, "network": run_network,
                                               "convert": run_convert}[args.mode](args, extra)
        result.update(seconds=statistics.median(timed), first_call_seconds=first, runs=timed,
                      rss_before_calls_kb=before, call_peak_rss_kb=call_peak)
        code = 0
    except Exception as failure:  # an export or engine failure is a result to report
        result["error"] = peer_bench.first_line(failure)
        code = 2
    return peer_bench.report(result, extra, args.threads if args.threads is not None else torch.get_num_threads(),
                             code)


if __name__ == "__main__":
    sys.exit(main())
