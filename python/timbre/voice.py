"""FreeVC voice conversion into 24 kHz audio."""
from __future__ import annotations

import ctypes
import os
from typing import Optional

import numpy as np

from . import _arrays, _hub, _library, _log, _options, _paths, audio
from ._errors import Status, error, invalid, library_failure
from ._handle import Owner, open_handle
from ._paths import PathLike

EMBEDDING_SIZE = 256
# The speaker encoder reads 160-frame windows of a mel spectrogram with a hop
# of 160 samples (1 + n / 160 frames): a shorter target is padded with silence.
SPEAKER_WINDOW_SAMPLES = 159 * 160


class VoiceConverter(Owner):
    """The FreeVC 24 kHz network from a weights manifest, with its own WavLM
    network loaded from the checkpoint `wavlm` (or a model hub name, ORG/NAME,
    as WavLM takes).

    device and precision as for WavLM. htk_speaker_mel=True builds the speaker
    encoder's mel filterbank on the HTK scale of earlier releases, for voices
    embedded with them; the default, the Slaney scale, is the one the
    published speaker-encoder weights were trained on. The handle may serve
    several threads at once; close() (or the end of a with block) waits for their calls. Inputs at
    other rates than 16 kHz are brought to it by the library's resampler
    (UnsupportedError where it has none); integer samples are scaled as
    timbre.read_audio gives them (see timbre.audio).
    """

    input_rate = 16000
    output_rate = 24000

    def __init__(
        self, manifest: PathLike, wavlm: PathLike, device: str = "cpu", precision: str = "float32",
        htk_speaker_mel: bool = False,
    ):
        raw_manifest = _paths.encoded(manifest, "FreeVC manifest")
        raw_wavlm = _paths.encoded(_hub.resolved(wavlm), "WavLM checkpoint")
        self.manifest = os.fsdecode(raw_manifest)
        self.wavlm = os.fsdecode(raw_wavlm)
        self.device = device
        self.precision = precision
        # A missing companion is refused here, in the package's words, before
        # the manifest is read.
        if not os.path.exists(raw_wavlm):
            raise error(f"cannot load the WavLM checkpoint {self.wavlm!r}: no such file or folder", Status.IO, raw_wavlm)

        def load(library):
            options = _options.load_options(library, device, precision, "VoiceConverter", htk_speaker_mel)
            return library.freevc_load_with_options(raw_manifest, raw_wavlm, ctypes.byref(options))

        self._library, self._handle = open_handle(
            load, "freevc_unload", "freevc_get_last_error", "this VoiceConverter",
            f"cannot load the FreeVC manifest {self.manifest!r}{_options.described(precision)}", raw_manifest,
        )

    def _described(self) -> str:
        return (
            f"manifest={self.manifest!r} wavlm={self.wavlm!r} device={self.device!r} precision={self.precision!r}"
        )

    def speaker_embedding(self, samples: np.ndarray, rate: int) -> np.ndarray:
        """The unit-length speaker embedding (float32 [256]) of a target recording
        (1-D, or [channels, n], channels averaged), for convert(embedding=...)."""
        target = self._target(samples, rate, "VoiceConverter.speaker_embedding")
        embedding = np.empty(EMBEDDING_SIZE, dtype=np.float32)
        library = self._library
        with self._handle.use() as pointer:
            _log.before_call(library)
            if library.freevc_speaker_embedding(pointer, target, target.size, embedding) != 0:
                raise library_failure(
                    library, f"speaker embedding of {target.size} samples failed", library.freevc_get_last_error
                )
        return embedding

    def voice_embedding(self, recordings) -> np.ndarray:
        """The voice of several recordings of one speaker, each a (samples, rate)
        pair as read_audio returns it: the mean of their speaker embeddings,
        renormalised to unit length (float32 [256]), for convert(embedding=...)."""
        library = self._library
        if not _library.has("freevc_voice_embedding"):
            raise _library.missing("freevc_voice_embedding", "VoiceConverter.voice_embedding")
        targets = []
        for index, recording in enumerate(recordings):
            try:
                samples, rate = recording
            except (TypeError, ValueError):
                raise invalid(f"VoiceConverter.voice_embedding: recording {index} is not a (samples, rate) pair") from None
            targets.append(self._target(samples, rate, f"VoiceConverter.voice_embedding recording {index}"))
        if not targets:
            raise invalid("VoiceConverter.voice_embedding: no recordings")
        pointers = (ctypes.POINTER(ctypes.c_float) * len(targets))(
            *(target.ctypes.data_as(ctypes.POINTER(ctypes.c_float)) for target in targets)
        )
        counts = (ctypes.c_int32 * len(targets))(*(target.size for target in targets))
        embedding = np.empty(EMBEDDING_SIZE, dtype=np.float32)
        with self._handle.use() as pointer:
            _log.before_call(library)
            if library.freevc_voice_embedding(pointer, pointers, counts, len(targets), embedding) != 0:
                raise library_failure(
                    library, f"voice embedding of {len(targets)} recordings failed", library.freevc_get_last_error
                )
        return embedding

    def convert(
        self, source: np.ndarray, source_rate: int, target: Optional[np.ndarray] = None,
        target_rate: Optional[int] = None, embedding: Optional[np.ndarray] = None,
    ) -> np.ndarray:
        """The words of `source` (at `source_rate`) in the voice of `target` (a
        recording at `target_rate`) or of `embedding` (from speaker_embedding):
        float32 24 kHz mono samples. Inputs are 1-D, or [channels, n] with
        channels averaged."""
        if (target is None) == (embedding is None):
            raise invalid("VoiceConverter.convert: give either target (with target_rate) or embedding")
        source_mono = audio.network_input(source, source_rate, self.input_rate, "VoiceConverter.convert source")
        if target is not None:
            target_mono = self._target(target, target_rate, "VoiceConverter.convert target")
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

    def _target(self, samples, rate, what):
        """A target recording as the speaker encoder reads it; one shorter than
        its window gets a warning, since its voice is mostly padding."""
        target = audio.network_input(samples, rate, self.input_rate, what)
        if target.size < SPEAKER_WINDOW_SAMPLES:
            _log.warn(
                f"{what}: the target holds {target.size / self.input_rate:.2f} s of audio, less than one window "
                f"of the speaker encoder: a voice needs at least {SPEAKER_WINDOW_SAMPLES / self.input_rate:.2f} s "
                "(a few seconds for a steady embedding); the rest is padded with silence",
                UserWarning, stacklevel=3,
            )
        return target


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
