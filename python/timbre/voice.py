"""FreeVC voice conversion into 24 kHz audio."""
import ctypes
import os

import numpy as np

from . import _arrays, _log, _options, _paths, audio
from ._errors import Status, TimbreError, invalid, library_failure
from ._handle import Handle, Owner
from ._library import lib

EMBEDDING_SIZE = 256


class VoiceConverter(Owner):
    """The FreeVC 24 kHz network from a weights manifest, with its own WavLM
    network loaded from the checkpoint `wavlm`.

    device and precision as for WavLM. The handle may serve several threads at
    once; close() (or the end of a with block) waits for their calls. Inputs at
    other rates than 16 kHz are brought to it by the library's resampler
    (TimbreError, status UNSUPPORTED, where it has none).
    """

    input_rate = 16000
    output_rate = 24000

    def __init__(self, manifest, wavlm, device="cpu", precision="float32"):
        raw_manifest = _paths.encoded(manifest, "FreeVC manifest")
        raw_wavlm = _paths.encoded(wavlm, "WavLM checkpoint")
        # A missing companion is refused here, in the package's words, before
        # the manifest is read.
        if not os.path.isfile(raw_wavlm):
            raise TimbreError(f"cannot load the WavLM checkpoint {os.fsdecode(raw_wavlm)!r}: no such file", Status.IO)
        library = lib()
        options = _options.load_options(library, device, precision)
        _log.before_call(library)
        pointer = library.freevc_load_with_options(raw_manifest, raw_wavlm, ctypes.byref(options))
        if not pointer:
            raise library_failure(
                library,
                f"cannot load the FreeVC manifest {os.fsdecode(raw_manifest)!r}{_options.described(precision)}",
                library.freevc_get_last_error,
            )
        self.manifest = os.fsdecode(raw_manifest)
        self.wavlm = os.fsdecode(raw_wavlm)
        self.precision = precision
        self._library = library
        self._handle = Handle(pointer, library.freevc_unload, "this VoiceConverter")

    def speaker_embedding(self, samples, rate):
        """The unit-length speaker embedding (float32 [256]) of a target recording
        (1-D, or [channels, n], channels averaged), for convert(embedding=...)."""
        target = audio.network_input(samples, rate, self.input_rate, "VoiceConverter.speaker_embedding")
        embedding = np.empty(EMBEDDING_SIZE, dtype=np.float32)
        library = self._library
        with self._handle.use() as pointer:
            _log.before_call(library)
            if library.freevc_speaker_embedding(pointer, target, target.size, embedding) != 0:
                raise library_failure(
                    library, f"speaker embedding of {target.size} samples failed", library.freevc_get_last_error
                )
        return embedding

    def convert(self, source, source_rate, target=None, target_rate=None, embedding=None):
        """The words of `source` (at `source_rate`) in the voice of `target` (a
        recording at `target_rate`) or of `embedding` (from speaker_embedding):
        float32 24 kHz mono samples. Inputs are 1-D, or [channels, n] with
        channels averaged."""
        if (target is None) == (embedding is None):
            raise invalid("VoiceConverter.convert: give either target (with target_rate) or embedding")
        source_mono = audio.network_input(source, source_rate, self.input_rate, "VoiceConverter.convert source")
        if target is not None:
            target_mono = audio.network_input(target, target_rate, self.input_rate, "VoiceConverter.convert target")
        else:
            speaker = _speaker(embedding)
        library = self._library
        count = ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            if target is not None:
                block = library.freevc_convert_audio(
                    pointer, source_mono, source_mono.size, target_mono, target_mono.size, ctypes.byref(count)
                )
            else:
                block = library.freevc_convert_with_embedding(
                    pointer, source_mono, source_mono.size, speaker, ctypes.byref(count)
                )
            if not block:
                raise library_failure(
                    library, f"conversion of {source_mono.size} source samples failed", library.freevc_get_last_error
                )
        return _arrays.take_floats(library, block, count.value)


def _speaker(embedding):
    try:
        array = np.ascontiguousarray(embedding, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise invalid(f"convert embedding: cannot be read as float32 values ({error})") from None
    if array.shape != (EMBEDDING_SIZE,):
        raise invalid(f"convert embedding: expected shape ({EMBEDDING_SIZE},), got {array.shape}")
    if not np.isfinite(array).all():
        raise invalid("convert embedding: contains NaN or infinite values")
    return array
