import time
import unittest
from array import array

import support
from audio_tap import AudioTap, Chunk
from audio_tap.chunk_queue import ChunkQueue

RATE = 8000


class QueueTest(support.TapTest):
    def test_a_consumer_that_stops_reading_for_3_s_loses_the_oldest_audio_and_is_told(self):
        queue_seconds = 1
        stall = 3  # seconds without reading
        seen = []  # chunks and drop reports, in the order the consumer met them
        tap = self.tap(
            AudioTap(
                sample_rate=RATE,
                executable=support.SIM,
                env=support.sim_env("steady.json"),
                queue_seconds=queue_seconds,
                on_dropped=lambda report: seen.append(("report", report)),
            )
        )
        state = {"stalled": False, "resumed": None}

        def on_chunk(chunk):
            seen.append(("chunk", chunk))
            if not state["stalled"] and chunk.sample_index + len(chunk.samples) >= RATE / 2:
                state["stalled"] = True
                time.sleep(stall)  # the consumer is busy elsewhere: this is what is under test
                state["resumed"] = time.monotonic()
            elif state["resumed"] is not None and time.monotonic() - state["resumed"] >= 1:
                tap.stop()

        support.read_all(tap, on_chunk)
        stopped_at = time.time()

        reports = [item for kind, item in seen if kind == "report"]
        self.assertEqual(len(reports), 1, reports)
        # Everything beyond about queue_seconds of the stall is gone: memory stayed bounded.
        dropped = reports[0]["samples"]
        self.assertGreaterEqual(dropped, (stall - queue_seconds - 0.5) * RATE)
        self.assertLessEqual(dropped, stall * RATE)

        # Every index is accounted for: a report stands for the samples missing right after it.
        next_index = 0
        for kind, item in seen:
            if kind == "report":
                self.assertEqual(item["sample_index"], next_index)
                next_index += item["samples"]
            else:
                self.assertEqual(item.sample_index, next_index)
                next_index += len(item.samples)
        wall = stopped_at - tap.started_at
        self.assertAlmostEqual(next_index / RATE, wall, delta=wall * 0.03)


class ChunkQueueTest(unittest.TestCase):
    def test_whole_chunks_go_from_the_oldest_and_each_gap_is_reported_once_before_the_chunk_after_it(self):
        # What the consumer meets, without and with fill: chunks as (index, length, gap) and the
        # drop report taken with each. At 50 Hz, filled silence comes in pieces of 5 samples
        # (0.1 s) at most.
        first, second = {"samples": 8, "sample_index": 0}, {"samples": 8, "sample_index": 9}
        cases = [
            (False, [((8, 1, True), first), ((17, 20, False), second)]),
            (
                True,
                [
                    ((0, 5, True), first), ((5, 3, True), None), ((8, 1, True), None),
                    ((9, 5, True), second), ((14, 3, True), None), ((17, 20, False), None),
                ],
            ),
        ]
        for fill, met in cases:
            with self.subTest(fill=fill):
                queue = ChunkQueue(fill)
                queue.limit = 10

                def chunk(index, length):
                    return Chunk(array("h", [1] * length), index, 50)

                queue.push(chunk(0, 4))
                queue.push(chunk(4, 4))
                queue.push_silence(8, 1, 50)  # the library's silence: never dropped, counts nothing
                queue.push(chunk(9, 4))  # 12 samples for 10: chunk 0 goes
                queue.push(chunk(13, 4))  # chunk 4 goes, the same drop
                queue.push(chunk(17, 20))  # more than the limit alone: all older chunks go, it stays
                queue.finish()
                seen = []
                for taken, report in iter(queue.take, (None, None)):
                    seen.append(((taken.sample_index, len(taken.samples), taken.gap), report))
                    self.assertEqual(list(taken.samples), [0 if taken.gap else 1] * len(taken.samples))
                    self.assertEqual(taken.time, taken.sample_index / 50)
                self.assertEqual(seen, met)
