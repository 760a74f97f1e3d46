// A record stream's own ending against a private server: a connect that times out while the
// server has not yet created the stream, and streams torn down at random moments, timing
// requests still on their way (run under AddressSanitizer by scripts/test).
#include "platform/hardware/pulse/record_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/fragment_queue.h"
#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/pulse/server_queries.h"
#include "platform/hardware/status_codes.h"
#include "support/pulse_server.h"

namespace {

using std::chrono::milliseconds;

class RecordStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << server.failure();
    ::setenv("PULSE_COOKIE", server.clientEnvironment()["PULSE_COOKIE"].c_str(), 1);
    ASSERT_TRUE(loop.connect(server.serverString(), milliseconds(5000)));
    PulseMainLoop::Lock lock(loop);
    ASSERT_EQ(querySinkByName(loop, server.sinkName(), &sink), kAudioHardwareNoError);
  }

  std::unique_ptr<RecordStream> newStream() {
    auto block = std::make_shared<const IOBlock>([](const AudioTimeStamp*, const AudioBufferList*,
                                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {});
    fragments = std::make_shared<FragmentQueue>(capture, block, RecordStream::kBytesPerFrame, 48000, 4800, 1200);
    return std::make_unique<RecordStream>(loop, fragments, [] {});
  }

  PrivatePulseServer server;
  DispatchQueue capture{"capture"};
  PulseMainLoop loop;
  SinkInfo sink;
  std::shared_ptr<FragmentQueue> fragments;
};

// The server is stopped while the stream is being created, so the connect gives up; the
// server then creates the stream after all, and it must not stay there.
TEST_F(RecordStreamTest, AStreamThatTimedOutWhileBeingCreatedIsRemovedOnceCreated) {
  std::unique_ptr<RecordStream> stream = newStream();
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  OSStatus status;
  {
    PulseMainLoop::Lock lock(loop);
    status = stream->connect(sink.monitorSource, sink.spec, sink.channelMap, milliseconds(500));
    stream.reset();
  }
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_EQ(status, kAudioHardwareNotRunningError);
  EXPECT_TRUE(waitFor([&] { return server.sourceOutputs().empty(); }, milliseconds(10000)))
      << server.sourceOutputs().size() << " source outputs left";
  // The connection itself carries on.
  PulseMainLoop::Lock lock(loop);
  EXPECT_TRUE(loop.contextGood());
}

// Streams stopped at random moments in their first second and a half: around the first
// fragment, whose placement waits for a timing reply, and around the ticks, which ask for one.
TEST_F(RecordStreamTest, StreamsEndedAtRandomMomentsLeaveNoReplyBehind) {
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay(0, 1500);
  auto player = server.play(server.makeTone("a440", 440, 0.5, 60));
  for (int round = 0; round < 40; ++round) {
    std::unique_ptr<RecordStream> stream = newStream();
    {
      PulseMainLoop::Lock lock(loop);
      ASSERT_EQ(stream->connect(sink.monitorSource, sink.spec, sink.channelMap, milliseconds(3000)), 0);
    }
    // The moment itself is what is tried here, so it is slept to, not waited for.
    std::this_thread::sleep_for(milliseconds(round < 20 ? delay(random) / 30 : delay(random)));
    {
      PulseMainLoop::Lock lock(loop);
      stream.reset();
    }
    fragments->stop();
  }
  EXPECT_TRUE(waitFor([&] { return server.sourceOutputs().empty(); }, milliseconds(10000)));
}

}  // namespace
