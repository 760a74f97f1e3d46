#include "platform/dispatch/signal_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/process/process_exit.h"
#include "platform/process/write_all.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

class DispatchAndSignals : public testing::Test {
 protected:
  // The signal sources' reader thread exists only in the process that started it, so a death
  // test child must start afresh rather than fork from us. Set per test: gtest restores its
  // flags after each one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DispatchAndSignals, SerialQueueRunsTasksInOrderOnItsOwnThread) {
  DispatchQueue queue("test.serial");
  std::vector<int> order;
  std::atomic<bool> allOnQueue{true};
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (!queue.isCurrent()) allOnQueue = false;
      order.push_back(i);
      if (i == 199) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(allOnQueue);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[size_t(i)], i);
}

// A caller may run a task in the queue's place, on its own thread, only while the queue is
// idle; what is posted meanwhile waits for it and then runs in order on the queue.
TEST_F(DispatchAndSignals, TryRunHereRunsOnlyOnAnIdleQueueAndHoldsItsTurn) {
  // What the queue's tasks touch outlives the queue, whose destructor waits for them.
  std::vector<std::string> order;
  std::promise<void> posted, started, release;
  DispatchQueue queue("test.inline");
  const auto caller = std::this_thread::get_id();
  bool ran = queue.tryRunHere([&] {
    EXPECT_TRUE(queue.isCurrent());
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_FALSE(queue.tryRunHere([] {})) << "the queue is busy with this very task";
    queue.async([&] {
      order.push_back("posted");
      posted.set_value();
    });
    // The posted task must not start while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    order.push_back("inline");
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(posted.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "posted"}));

  // While a task runs on the queue's thread, nobody runs in its place.
  queue.async([&] {
    started.set_value();
    release.get_future().wait();
  });
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(queue.tryRunHere([] { ADD_FAILURE() << "ran beside a running task"; }));
  release.set_value();
}

// Tasks on the main queue wait for dispatchMain, then run in order on the thread that called it.
TEST_F(DispatchAndSignals, MainQueueRunsOnlyOnceServed) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> serving{false};
        static std::thread::id mainThread = std::this_thread::get_id();
        static int step = 0;
        DispatchQueue::main().async([] { step = serving && std::this_thread::get_id() == mainThread ? 1 : -1; });
        DispatchQueue::main().async([] {
          writeAll(2, "second\n", 7);
          endProcess(step == 1 ? 7 : 8);
        });
        writeAll(2, "first\n", 6);
        serving = true;
        dispatchMain();
      },
      testing::ExitedWithCode(7), "first\nsecond\n");
}

TEST_F(DispatchAndSignals, ArmedSourceRunsItsHandlerOnItsQueue) {
  // SIGUSR1 would end the process by default: surviving the deliveries shows the source took it.
  ::signal(SIGUSR1, SIG_IGN);
  {
    DispatchQueue queue("test.signals");
    SignalSource source(SIGUSR1, queue);
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{true};
    std::promise<void> first;
    source.setEventHandler([&] {
      if (!queue.isCurrent()) onQueue = false;
      if (runs.fetch_add(1) == 0) first.set_value();
    });
    source.resume();
    ::raise(SIGUSR1);
    ASSERT_EQ(first.get_future().wait_for(kDeadline), std::future_status::ready);
    // A delivery from another thread reaches the same source.
    std::thread([] { ::kill(::getpid(), SIGUSR1); }).join();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (runs < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(onQueue);
  }
  // With its last source gone, the signal has back the disposition it had before.
  struct sigaction now = {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::signal(SIGUSR1, SIG_DFL);
}

TEST_F(DispatchAndSignals, DeliveriesWaitForTheQueueToBeServed) {
  ::signal(SIGUSR2, SIG_IGN);
  DispatchQueue queue("test.unserved", DispatchQueue::NoWorker{});
  SignalSource source(SIGUSR2, queue);
  std::atomic<int> runs{0};
  source.setEventHandler([&] { ++runs; });
  source.resume();
  ::raise(SIGUSR2);
  ::raise(SIGUSR2);
  EXPECT_EQ(runs, 0);  // nothing serves the queue yet
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (runs == 0 && std::chrono::steady_clock::now() < deadline) {
    queue.drain();
    std::this_thread::yield();
  }
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 2);  // deliveries that wait together may merge into one run
}

// The stop signal on the main queue: it no longer ends the process, and its handler runs once
// the main thread serves the queue.
TEST_F(DispatchAndSignals, StopSignalHandledOnTheMainQueue) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> serving{false};
        static std::thread::id mainThread = std::this_thread::get_id();
        ::signal(SIGTERM, SIG_IGN);
        auto* source = new SignalSource(SIGTERM, DispatchQueue::main());
        source->setEventHandler([] {
          writeAll(2, "handled\n", 8);
          endProcess(serving && std::this_thread::get_id() == mainThread ? 7 : 8);
        });
        source->resume();
        ::raise(SIGTERM);
        writeAll(2, "delivered\n", 10);
        serving = true;
        dispatchMain();
      },
      testing::ExitedWithCode(7), "delivered\nhandled\n");
}

}  // namespace
