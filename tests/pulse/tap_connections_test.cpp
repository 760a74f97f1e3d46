// The taps' extra connections against a private server: one connection is made at a time,
// however many taps ask at once, and a handshake that never finishes is given up, so that the
// taps waiting for it go on another connection instead of waiting for good.
#include "platform/hardware/pulse/tap_connections.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "platform/hardware/pulse/pulse_main_loop.h"
#include "support/pulse_server.h"
#include "support/temporary_folder.h"

namespace {

using std::chrono::milliseconds;

class TapConnectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << server.failure();
    ::setenv("PULSE_COOKIE", server.clientEnvironment()["PULSE_COOKIE"].c_str(), 1);
    ASSERT_TRUE(loop.connect(server.serverString(), milliseconds(5000)));
  }
  // Takes a connection for each of taps, the way the taps of apps that appear at once do;
  // how many had to wait.
  size_t takeAll(TapConnections& connections, int taps) {
    size_t waiting = 0;
    for (int i = 0; i < taps; ++i) waiting += connections.take() == nullptr ? 1 : 0;
    return waiting;
  }
  PrivatePulseServer server;
  PulseMainLoop loop;
};

TEST_F(TapConnectionsTest, OneConnectionIsMadeAtATimeHoweverManyTapsAsk) {
  // Lock first: the connections are closed (as the capture closes them) with the lock held.
  PulseMainLoop::Lock lock(loop);
  TapConnections connections(loop);
  connections.open(server.serverString(), TapConnections::kConnections, milliseconds(5000));
  EXPECT_EQ(connections.asked(), 1u);
  // Four apps at once: two taps on the first connection, the second being made for the
  // others, which wait for it; nothing more is asked of the server meanwhile.
  EXPECT_EQ(takeAll(connections, 4), 2u);
  EXPECT_EQ(connections.asked(), 2u);
}

TEST_F(TapConnectionsTest, AHandshakeThatStallsIsGivenUpAndTheTapsGoOnTheMainConnection) {
  TemporaryFolder folder("silent-server");
  bool settled = false;
  PulseMainLoop::Lock lock(loop);
  TapConnections connections(loop);
  connections.setOnSettled([&] {
    settled = true;
    loop.signal();
  });
  // Every extra connection goes to a server that accepts and never answers.
  connections.open(silentServerAddress(folder.path().string()), 2, milliseconds(100));
  EXPECT_EQ(connections.take(), nullptr) << "the tap waits for the connection being made";
  // Each is given up in turn; then the taps go on the main connection.
  pa_context* taken = nullptr;
  for (int given = 0; given < 2 && taken == nullptr; ++given) {
    ASSERT_TRUE(loop.waitUntil([&] { return settled; }, milliseconds(4 * TapConnections::kHandshakeMilliseconds)))
        << "no handshake was given up";
    settled = false;
    taken = connections.take();
  }
  EXPECT_EQ(taken, loop.context());
  EXPECT_EQ(connections.asked(), 2u);
}

}  // namespace
