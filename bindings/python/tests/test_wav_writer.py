import os
import tempfile
import unittest
import wave
from array import array

import support  # noqa: F401  (the package of this tree)
from audio_tap import Chunk, WavWriter


class WavWriterTest(unittest.TestCase):
    def test_the_wav_writer_puts_each_chunk_at_its_index(self):
        # Each case: the chunks written, as (index, samples), the length given to close(), and
        # the samples of the file.
        cases = [
            ("chunks at their indices, silence between", [(0, [1, -2]), (4, [3])], None, [1, -2, 0, 0, 3]),
            ("close(length) cuts", [(0, [1, 2, 3, 4])], 2, [1, 2]),
            ("close(length) pads with silence", [(1, [-32768, 32767])], 5, [0, -32768, 32767, 0, 0]),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "out.wav")
            for name, chunks, length, expected in cases:
                with self.subTest(name):
                    writer = WavWriter(path)
                    for index, samples in chunks:
                        writer.write(Chunk(array("h", samples), index, 16000.0))
                    writer.close(length)
                    with wave.open(path, "rb") as wav:
                        shape = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate())
                        samples = array("h", wav.readframes(wav.getnframes()))
                    self.assertEqual((shape, list(samples)), ((1, 2, 16000), expected))
                    self.assertEqual(os.path.getsize(path), 44 + 2 * len(expected), "the header's sizes match the file")
            none = os.path.join(folder, "none.wav")
            with WavWriter(none):
                pass
            self.assertFalse(os.path.exists(none), "no chunk, no file")
