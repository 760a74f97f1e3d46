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
        queue = ChunkQueue()
        queue.limit = 10

        def chunk(index, length):
            return Chunk(array("h", bytes(2 * length)), index, RATE)

        for index, length in [(0, 4), (4, 4), (8, 4), (12, 4), (16, 1)]:
            queue.push(chunk(index, length))
        # 17 samples for 10: chunks 0 and 4 went; 8, 12, 16 (9 samples) stay.
        taken, report = queue.take()
        self.assertEqual((taken.sample_index, report), (8, {"samples": 8, "sample_index": 0}))
        queue.push(chunk(17, 20))  # more than the limit alone: all older chunks go, it stays
        queue.finish()
        taken, report = queue.take()
        self.assertEqual((taken.sample_index, report), (17, {"samples": 5, "sample_index": 12}))
        self.assertEqual(queue.take(), (None, None))
