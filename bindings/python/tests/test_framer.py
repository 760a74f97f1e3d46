import unittest
from array import array

import support
from audio_tap import AudioTap, Chunk
from audio_tap.framer import Framer


class FramerTest(unittest.TestCase):
    def test_the_framer_cuts_the_chunks_into_frames_of_one_length(self):
        # At 1000 Hz, frame_ms 4 makes frames of 4 samples. Each case: the chunks in, as (index,
        # length, gap), and the frames out, as (index, gap) (a frame at the end: what flush()
        # gives).
        cases = [
            ("chunks of any size become aligned frames", [(0, 3, False), (3, 7, False), (10, 2, False)], [(0, False), (4, False), (8, False)]),
            ("a frame with library silence in it is marked", [(0, 6, False), (6, 2, True), (8, 4, False)], [(0, False), (4, True), (8, False)]),
            ("a hole is completed with silence and marked", [(0, 6, False), (10, 6, False)], [(0, False), (4, True), (8, True), (12, False)]),
            ("a frame wholly in a hole is skipped", [(0, 4, False), (12, 4, False)], [(0, False), (12, False)]),
            ("the last frame, begun, is completed and marked", [(0, 5, False)], [(0, False), (4, True)]),
        ]
        for name, chunks, expected in cases:
            with self.subTest(name):
                framer = Framer(4)
                frames = []
                for index, length, gap in chunks:
                    samples = array("h", [0 if gap else index + i + 1 for i in range(length)])
                    frames += framer.push(Chunk(samples, index, 1000, gap))
                frames += framer.flush()
                self.assertEqual([(f.sample_index, f.gap) for f in frames], expected)
                for frame in frames:
                    self.assertEqual(len(frame.samples), 4)
                    self.assertEqual(frame.time, frame.sample_index / 1000)
                    # Every sample is its captured value (index + 1) or silence.
                    for i, sample in enumerate(frame.samples):
                        self.assertIn(sample, (0, frame.sample_index + i + 1))


class FramesTest(support.TapTest):
    def test_frame_ms_gives_frames_of_that_length_back_to_back(self):
        rate = 16000
        tap = self.tap(AudioTap(sample_rate=rate, frame_ms=20, executable=support.SIM, env=support.sim_env("steady.json")))
        frames = support.read_all(tap, lambda frame: frame.sample_index >= rate / 2 and tap.stop(wait=False))
        self.assertGreaterEqual(len(frames), 25)
        for i, frame in enumerate(frames):
            self.assertEqual((len(frame.samples), frame.sample_index), (320, 320 * i))
        self.assertFalse(any(f.gap for f in frames[:-1]), "only the last may be completed")
