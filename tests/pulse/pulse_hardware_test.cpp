// The PulseAudio hardware layer against a private server: properties, capture, route events,
// teardown from inside the IO block, a held-up block, and no server at all.
#include "platform/hardware/pulse/pulse_hardware.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/platform_string.h"
#include "platform/hardware/status_codes.h"
#include "support/pulse_server.h"
#include "support/signal_analysis.h"

namespace {

using std::chrono::milliseconds;

// The scope defaults to global and the element is always the main one. In these tests only the
// stream configuration is asked for in the input scope.
AudioObjectPropertyAddress address(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// The buffer size passed in is sizeof(T), so T must be exactly the type the property holds:
// uint32_t for 'livn', double for the sample rate. The status comes back untouched, so callers can
// compare it with 0 or with a particular error. The size written back is dropped.
template <typename T>
OSStatus read(AudioHardware& hardware, AudioObjectID object, uint32_t selector, T* value,
              uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  uint32_t size = sizeof(T);
  return hardware.getPropertyData(object, address(selector, scope), 0, nullptr, &size, value);
}

// Gives an empty string both when the read fails and when it yields no string, so a caller that
// compares the result with a name fails in either case.
std::string readUID(AudioHardware& hardware, AudioObjectID device) {
  PlatformStringRef uid = nullptr;
  if (read(hardware, device, kAudioDevicePropertyDeviceUID, &uid) != 0 || uid == nullptr) return "";
  // The text has to be copied before the release on the next line, because the reference is not
  // ours to read afterwards.
  std::string text = uid->text;
  platformStringRelease(uid);
  return text;
}

// Samples that the IO block hands over, collected on the capture queue.
class Collector {
 public:
  // The block captures this, so the collector must outlive both the hardware and the queue that
  // runs the block.
  IOBlock block() {
    return [this](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*) {
      // Takes the last buffer of the list. The index is unsigned, so the list must hold at least
      // one buffer: with none, 0 - 1 would wrap round.
      const AudioBuffer& buffer = audioBufferAt(*input, input->mNumberBuffers - 1);
      const auto* data = static_cast<const float*>(buffer.mData);
      std::unique_lock<std::mutex> lock(mutex_);
      // The size is in bytes: 1920 bytes are 480 floats. With the tap's single channel, one float
      // is also one frame.
      samples_.insert(samples_.end(), data, data + buffer.mDataByteSize / sizeof(float));
      // Samples and count are updated before the wait below, so a test already sees the data of a
      // call that is still being held.
      ++calls_;
      changed_.notify_all();
      // Waiting gives up the mutex, so samples(), calls() and hold() still work while a call is
      // held. If nothing is held the predicate is true at once and the block returns without
      // pausing.
      changed_.wait(lock, [this] { return !held_; });
    };
  }
  // The condition is tested at once and again after each wake-up, on the whole history so far. It
  // runs with mutex_ locked, so it must work on its argument and not call back into this
  // collector. False means the time ran out.
  bool waitFor(const std::function<bool(const std::vector<float>&)>& condition, milliseconds timeout = kChildDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(samples_); });
  }
  std::vector<float> samples() {
    // Returns a copy taken under the lock, since the capture queue may go on appending while the
    // caller examines it.
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // A held block does not return, as when its write to standard output blocks.
  void hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    // Releasing needs the wake-up, or a block already waiting would not notice that held_ has
    // changed.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Shared by two kinds of waiter: tests waiting for samples and a held block waiting for its
  // release. That is why the notifications go to all waiters; waking just one could pick the wrong
  // kind.
  std::condition_variable changed_;
  std::vector<float> samples_;
  size_t calls_ = 0;
  bool held_ = false;
};

// Which listeners have been called, by (object, selector).
class Notifications {
 public:
  // The callback receives addresses but no object, so the object is bound in here. Register the
  // result for that same object, or the recorded pair will be wrong.
  PropertyListenerBlock listener(AudioObjectID object) {
    return [this, object](uint32_t count, const AudioObjectPropertyAddress* addresses) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint32_t i = 0; i < count; ++i) seen_.push_back({object, addresses[i].mSelector});
      changed_.notify_all();
    };
  }
  // Searches everything recorded so far, so an event that arrived before this call still counts,
  // and repeated events do no harm.
  bool waitFor(AudioObjectID object, uint32_t selector, milliseconds timeout = kChildDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(seen_.begin(), seen_.end(), std::pair{object, selector}) != seen_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<AudioObjectID, uint32_t>> seen_;
};

// Full scale maps to 32767 on both sides, so -1.0 becomes -32767 and -32768 does not occur. A
// sample of 0.5 gives 16383.5, which lround takes away from zero to 16384. Louder samples are
// clamped first, as they would overflow int16_t.
std::vector<int16_t> toInt16(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) out.push_back(int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
  return out;
}

// The samples from the first one louder than threshold on.
std::vector<float> fromSound(const std::vector<float>& samples, float threshold = 0.01f) {
  // Compares the magnitude, so a tone that starts on its negative half is found as well. If
  // nothing is louder than the threshold, first equals the end and the result is empty, which lets
  // callers poll on its size.
  auto first = std::find_if(samples.begin(), samples.end(), [&](float s) { return std::fabs(s) > threshold; });
  return std::vector<float>(first, samples.end());
}

// Each test gets its own server and its own hardware object. startCapture leaves the ids it made
// in the members below, where the tests find them for stopping, listening and teardown.
class PulseHardwareTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the bodies can use hardware
    // without checking it for null.
    ASSERT_TRUE(server.started()) << server.failure();
    // The in-process client reads the private server's cookie, never one in the user's home.
    ::setenv("PULSE_COOKIE", server.clientEnvironment()["PULSE_COOKIE"].c_str(), 1);
    // Created only now, after the cookie variable is set and the server is up, since it needs the
    // address of a running server.
    hardware = std::make_unique<PulseHardware>(server.serverString());
  }

  // Default output device, tap, aggregate device, IO proc, started.
  void startCapture(Collector& collector) {
    // Each step needs the result of the one before it, hence the ASSERTs. They leave only this
    // function, not the test that called it, so callers check HasFailure() before they go on.
    ASSERT_EQ(read(*hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &device), 0);
    TapDescription tapDescription;
    tapDescription.uuid = Uuid::random();
    ASSERT_EQ(hardware->createProcessTap(tapDescription, &tap), 0);
    AggregateDeviceDescription description;
    // The aggregate refers to its parts by text, not by object id: the sink by its UID, and the
    // tap by the UUID it was created with above.
    description.master = readUID(*hardware, device);
    description.subdevices = {{description.master}};
    description.taps = {{true, tapDescription.uuid.text()}};
    ASSERT_EQ(hardware->createAggregateDevice(description, &aggregate), 0);
    ASSERT_EQ(hardware->createIOProcIDWithBlock(&proc, aggregate, capture, collector.block()), 0);
    ASSERT_EQ(hardware->deviceStart(aggregate, proc), 0);
  }

  // Call this after startCapture: until then device, tap and aggregate are 0 and name nothing.
  // Tests that need an event to come first call it late on purpose.
  void listenToEverything() {
    for (auto [object, selector] : std::vector<std::pair<AudioObjectID, uint32_t>>{
             {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice},
             {device, kAudioDevicePropertyNominalSampleRate},
             {device, kAudioDevicePropertyDeviceIsAlive},
             {tap, kAudioTapPropertyFormat},
             {aggregate, kAudioDevicePropertyNominalSampleRate}}) {
      EXPECT_EQ(hardware->addPropertyListener(object, address(selector), listeners, notifications.listener(object)), 0);
    }
  }

  // Declared so that the hardware goes first, then the queues (running what they still
  // hold), then what their tasks touch, then the server.
  PrivatePulseServer server;
  Collector collector;
  // A separate collector for a second capture, so that calls to the first block can be told apart
  // from calls to the second.
  Collector second;
  Notifications notifications;
  DispatchQueue capture{"capture"};
  DispatchQueue listeners{"listeners"};
  std::unique_ptr<PulseHardware> hardware;
  AudioObjectID device = 0, tap = 0, aggregate = 0;
  AudioDeviceIOProcID proc = 0;
};

TEST_F(PulseHardwareTest, ReadsTheDefaultSinkAndItsProperties) {
  ASSERT_EQ(read(*hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &device), 0);
  EXPECT_GE(device, PulseHardware::kFirstDeviceID);
  EXPECT_EQ(readUID(*hardware, device), "private_null");
  double rate = 0;
  EXPECT_EQ(read(*hardware, device, kAudioDevicePropertyNominalSampleRate, &rate), 0);
  EXPECT_EQ(rate, 48000);
  uint32_t alive = 0;
  EXPECT_EQ(read(*hardware, device, kAudioDevicePropertyDeviceIsAlive, &alive), 0);
  EXPECT_EQ(alive, 1u);

  TapDescription tapDescription;
  tapDescription.uuid = Uuid::random();
  ASSERT_EQ(hardware->createProcessTap(tapDescription, &tap), 0);
  AudioStreamBasicDescription format{};
  ASSERT_EQ(read(*hardware, tap, kAudioTapPropertyFormat, &format), 0);
  EXPECT_EQ(format.mSampleRate, 48000);
  EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(format.mFormatFlags, 9u);
  // One channel of 32 bits makes 4 bytes a frame, in agreement with the two checks that follow.
  EXPECT_EQ(format.mBytesPerFrame, 4u);
  EXPECT_EQ(format.mChannelsPerFrame, 1u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);

  AggregateDeviceDescription description;
  description.taps = {{true, tapDescription.uuid.text()}};
  description.master = "some_other_sink";
  // The next attempt differs only in its master and succeeds, which shows that the unknown sink
  // name alone causes this error.
  EXPECT_EQ(hardware->createAggregateDevice(description, &aggregate), kAudioHardwareBadDeviceError);
  description.master = "private_null";
  ASSERT_EQ(hardware->createAggregateDevice(description, &aggregate), 0);
  EXPECT_NE(aggregate, tap);
  EXPECT_NE(aggregate, device);
  EXPECT_EQ(read(*hardware, aggregate, kAudioDevicePropertyNominalSampleRate, &rate), 0);
  EXPECT_EQ(rate, 48000);
  // An AudioBufferList varies in length with its number of buffers, so the size is asked for first
  // and the storage allocated to fit.
  uint32_t size = 0;
  ASSERT_EQ(hardware->getPropertyDataSize(aggregate, address(kAudioDevicePropertyStreamConfiguration,
                                                             kAudioObjectPropertyScopeInput),
                                          0, nullptr, &size),
            0);
  std::vector<uint8_t> list(size);
  ASSERT_EQ(hardware->getPropertyData(aggregate,
                                      address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
                                      0, nullptr, &size, list.data()),
            0);
  // The description names one tap and no subdevices, and the input side shows a single buffer.
  EXPECT_EQ(reinterpret_cast<AudioBufferList*>(list.data())->mNumberBuffers, 1u);

  // What is not there.
  const AudioObjectID noSink = PulseHardware::kFirstDeviceID + 77;
  // Each row breaks one rule: an unknown object, a device id with no sink, an unknown selector, a
  // tap property asked of a device, and two buffers that are too small. The tap format takes 40
  // bytes, so 39 is one short. The size is given by hand because read() would always pass a full
  // one.
  struct Refusal {
    AudioObjectID object;
    uint32_t selector;
    uint32_t size;
    OSStatus status;
  } refusals[] = {
      {999, kAudioHardwarePropertyDefaultOutputDevice, 4, kAudioHardwareBadObjectError},
      {noSink, kAudioDevicePropertyDeviceUID, 8, kAudioHardwareBadObjectError},
      {kAudioObjectSystemObject, fourCC("abcd"), 4, kAudioHardwareUnknownPropertyError},
      {device, kAudioTapPropertyFormat, 40, kAudioHardwareUnknownPropertyError},
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 2, kAudioHardwareBadPropertySizeError},
      {tap, kAudioTapPropertyFormat, 39, kAudioHardwareBadPropertySizeError},
  };
  for (const Refusal& r : refusals) {
    // The 64 bytes exceed every size in the table, so only the declared size can be found too
    // small. It is set afresh for each row because the call takes it by pointer.
    std::vector<uint8_t> data(64);
    uint32_t dataSize = r.size;
    EXPECT_EQ(hardware->getPropertyData(r.object, address(r.selector), 0, nullptr, &dataSize, data.data()), r.status)
        << "object " << r.object << " selector " << std::hex << r.selector;
  }
  // Unlike the UID, which the same id refuses with a bad object error, this property answers with
  // success and 0. A caller can therefore ask whether a vanished device is alive without treating
  // the answer as a failure.
  EXPECT_EQ(read(*hardware, noSink, kAudioDevicePropertyDeviceIsAlive, &alive), 0);
  EXPECT_EQ(alive, 0u);
}

TEST_F(PulseHardwareTest, CapturesWhatTheSinkPlaysAndLeavesNoStreamBehind) {
  startCapture(collector);
  ASSERT_FALSE(HasFailure());
  // Our stream records from the sink's own monitor.
  uint32_t index = hardware->recordStreamIndex(aggregate);
  std::vector<std::string> outputs = server.sourceOutputs();
  // The server is private to this test, so the one stream listed must be ours.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].substr(0, outputs[0].find('\t')), std::to_string(index));
  CommandResult sources = server.pactl({"list", "short", "sources"});
  std::string monitorIndex;  // the index of private_null.monitor
  std::stringstream lines(sources.output);
  for (std::string line; std::getline(lines, line);) {
    // The tabs on both sides make the name match a whole column, not part of a longer name.
    if (line.find("\t" + server.sinkName() + ".monitor\t") != std::string::npos) monitorIndex = line.substr(0, line.find('\t'));
  }
  ASSERT_NE(monitorIndex, "") << sources.output;
  // The tab is compared too, so that source 1 is not mistaken for source 12: for "1" the two
  // characters taken must be "1" and a tab.
  EXPECT_EQ(outputs[0].substr(outputs[0].find('\t') + 1, monitorIndex.size() + 1), monitorIndex + "\t");

  auto player = server.play(server.makeTone("a440", 440, 0.5, 4));
  // The sink's monitor delivers silence before the tone, so only samples from the first sound on
  // are counted. At 48000 a second, 96000 of them are two seconds.
  ASSERT_TRUE(collector.waitFor([](const std::vector<float>& s) { return fromSound(s).size() >= 48000 * 2; }))
      << collector.samples().size() << " samples";
  std::vector<int16_t> sound = toInt16(fromSound(collector.samples()));
  // Skips the first 0.1 s, where the sound sets in, and measures the next full second. That needs
  // 4800 + 48000 = 52800 samples, well within the 96000 waited for.
  std::span<const int16_t> steady = std::span(sound).subspan(4800, 48000);
  EXPECT_NEAR(dominantFrequency(steady, 48000), 440, 0.5);
  // Half amplitude is -6.02 dB and the RMS of a sine lies 3.01 dB below its peak, so about -9.03
  // dBFS is expected. Adding the two channels without halving would come out some 6 dB higher and
  // fail.
  EXPECT_NEAR(rmsDbfs(steady), 20 * std::log10(0.5) - 3.01, 0.5);  // the stereo mix, down to one channel
  EXPECT_TRUE(checkPhaseContinuity(steady, 48000).continuous);

  // Teardown runs in the reverse order of startCapture, so nothing is destroyed while something
  // built on it remains.
  EXPECT_EQ(hardware->deviceStop(aggregate, proc), 0);
  EXPECT_EQ(hardware->destroyIOProcID(aggregate, proc), 0);
  EXPECT_EQ(hardware->destroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(hardware->destroyProcessTap(tap), 0);
  // Polled rather than read once, because the server may take a moment to drop the stream.
  EXPECT_TRUE(waitFor([&] { return server.sourceOutputs().empty(); }));
  size_t calls = collector.calls();
  // Nothing more arrives once stopped: a further capture on the same server still works, and
  // the stopped block is not called meanwhile.
  startCapture(second);
  // At 48000 a second this is 0.1 s of running capture, time in which a stray call to the first
  // block would raise its count.
  ASSERT_TRUE(second.waitFor([](const std::vector<float>& s) { return s.size() >= 4800; }));
  EXPECT_EQ(collector.calls(), calls);
}

struct RouteCase {
  const char* name;
  std::function<void(PrivatePulseServer&, uint32_t streamIndex)> change;
  bool onSystem;  // 'dOut' of the system object, else 'livn' of the device
};
// Failures name the case, not its bytes.
void PrintTo(const RouteCase& route, std::ostream* out) { *out << route.name; }

// Builds on the capture fixture, so each case starts with a server, a running capture and
// listeners of its own.
class RouteEvents : public PulseHardwareTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteEvents, ReachTheListenerOfThePropertyTheyChange) {
  startCapture(collector);
  ASSERT_FALSE(HasFailure());
  listenToEverything();
  // Waits until the stream really delivers, so the change hits a running capture and not one still
  // starting. Nothing is played: the monitor's silence is enough.
  ASSERT_TRUE(collector.waitFor([](const std::vector<float>& s) { return !s.empty(); }));

  // The stream index is read before the change runs, while the stream still exists. Only the
  // stream_killed case uses it.
  GetParam().change(server, hardware->recordStreamIndex(aggregate));
  if (GetParam().onSystem) {
    EXPECT_TRUE(notifications.waitFor(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice));
  } else {
    EXPECT_TRUE(notifications.waitFor(device, kAudioDevicePropertyDeviceIsAlive));
  }
  // Teardown still works on whatever is left.
  EXPECT_EQ(hardware->deviceStop(aggregate, proc), 0);
  // Success is expected even when the server has been killed: a caller must be able to take its
  // objects down after losing the connection.
  EXPECT_EQ(hardware->destroyAggregateDevice(aggregate), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , RouteEvents,
    testing::Values(
        RouteCase{"default_sink_switched",
                  [](PrivatePulseServer& server, uint32_t) {
                    // The sink has to exist before it can be made the default. An empty string
                    // from loadNullSink means that it failed.
                    ASSERT_NE(server.loadNullSink("second_sink", 44100), "");
                    ASSERT_TRUE(server.pactl({"set-default-sink", "second_sink"}).ok());
                  },
                  true},
        RouteCase{"sink_removed",
                  [](PrivatePulseServer& server, uint32_t) {
                    std::string module = server.sinkModule();
                    ASSERT_NE(module, "");
                    ASSERT_TRUE(server.pactl({"unload-module", module}).ok());
                  },
                  false},
        RouteCase{"stream_killed",
                  [](PrivatePulseServer& server, uint32_t stream) {
                    // Only our recording stream goes; the sink stays. The loss must still reach
                    // the listener for the device's 'livn', because no more audio will come.
                    ASSERT_TRUE(server.killSourceOutput(stream));
                  },
                  false},
        RouteCase{"server_gone", [](PrivatePulseServer& server, uint32_t) { ASSERT_TRUE(server.kill()); }, false}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(PulseHardwareTest, AWatchAddedAfterItsEventHearsOfItAtOnce) {
  startCapture(collector);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(server.loadNullSink("second_sink", 48000), "");
  ASSERT_TRUE(server.pactl({"set-default-sink", "second_sink"}).ok());
  // PipeWire's session manager makes the change a moment later: the event must come first.
  ASSERT_TRUE(waitFor([&] { return server.pactl({"get-default-sink"}).output == "second_sink\n"; }));
  ASSERT_TRUE(server.killSourceOutput(hardware->recordStreamIndex(aggregate)));
  // Give the backend the chance to see both events before the watches exist: a fresh 'livn'
  // read answers only after the server has sent everything before it.
  uint32_t alive = 0;
  ASSERT_EQ(read(*hardware, device, kAudioDevicePropertyDeviceIsAlive, &alive), 0);
  // No watch existed when the events happened, so whatever the waits below find was delivered on
  // account of something remembered from before.
  listenToEverything();
  EXPECT_TRUE(notifications.waitFor(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice));
  EXPECT_TRUE(notifications.waitFor(device, kAudioDevicePropertyDeviceIsAlive));
}

TEST_F(PulseHardwareTest, TeardownFromInsideTheBlockNeitherWaitsNorCallsAgain) {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  IOBlock block = [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                      const AudioTimeStamp*) {
    // As a failed write does: the whole teardown, on the capture queue, inside the block.
    hardware->deviceStop(aggregate, proc);
    // These calls run on the very queue that delivers to the block. If one of them waited for the
    // running block to finish, it would wait for itself and never return.
    hardware->destroyIOProcID(aggregate, proc);
    hardware->destroyAggregateDevice(aggregate);
    hardware->destroyProcessTap(tap);
    std::lock_guard<std::mutex> lock(mutex);
    // Counted after the teardown, so a count above zero also proves that all four calls returned.
    ++calls;
    done.notify_all();
  };
  // The steps of startCapture by hand, because that helper takes a Collector and this test needs
  // its own block.
  ASSERT_EQ(read(*hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &device), 0);
  TapDescription tapDescription;
  tapDescription.uuid = Uuid::random();
  ASSERT_EQ(hardware->createProcessTap(tapDescription, &tap), 0);
  AggregateDeviceDescription description;
  description.master = "private_null";
  description.taps = {{true, tapDescription.uuid.text()}};
  ASSERT_EQ(hardware->createAggregateDevice(description, &aggregate), 0);
  ASSERT_EQ(hardware->createIOProcIDWithBlock(&proc, aggregate, capture, block), 0);
  ASSERT_EQ(hardware->deviceStart(aggregate, proc), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The lock is limited to this scope. Were it held further, an unwanted second call would stall
    // the capture queue on the mutex, and the drain below would time out instead of the count
    // showing the fault.
    ASSERT_TRUE(done.wait_for(lock, kChildDeadline, [&] { return calls > 0; }));
  }
  EXPECT_TRUE(waitFor([&] { return server.sourceOutputs().empty(); }));
  // Let every delivery still queued run: none of them may reach the destroyed block.
  std::promise<void> drained;
  // This task goes in behind the deliveries already queued, so once it has run they have had their
  // turn. The stream is already gone from the server, so no new ones follow.
  capture.async([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kChildDeadline), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(calls, 1);
}

TEST_F(PulseHardwareTest, AHeldUpBlockLosesOnlyTheOldestAndResumes) {
  // This block waits on the test, not on standard output: it must never run on the loop thread.
  hardware->setInlineDelivery([] { return false; });
  // Set before the capture starts, so that the very first call is the one held.
  collector.hold(true);
  startCapture(collector);
  ASSERT_FALSE(HasFailure());
  // More than the backlog arrives while the first call is held.
  ASSERT_TRUE(waitFor([&] { return hardware->droppedFrames(aggregate) > 0; }));
  // Dropped frames show that the backlog has overflowed, so the block is released only after the
  // loss under test has happened.
  collector.hold(false);
  // Read after the release, so a few new samples may already be included. That only raises the
  // target of the next line: three more seconds, or 144000 samples, must still arrive.
  size_t resumedAt = collector.samples().size();
  ASSERT_TRUE(collector.waitFor([&](const std::vector<float>& s) { return s.size() >= resumedAt + 48000 * 3; }));
}

struct UnreachableCase {
  const char* name;
  std::function<std::string(const std::string& folder)> server;  // given a scratch folder
};

// Does not use the capture fixture, because that one insists on a working server.
class UnreachableServer : public testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableServer, EveryCallFailsWithStop) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and the
  // folder name is copied only after the call.
  char pattern[] = "/tmp/audio-tap-noserver.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string folder = pattern;
  // Whatever the client does with a cookie stays in the scratch folder.
  ::setenv("PULSE_COOKIE", (folder + "/cookie").c_str(), 1);
  // Construction reports nothing about the missing server; the failure shows in the status of the
  // calls that follow.
  PulseHardware hardware(GetParam().server(folder));
  AudioObjectID device = 0;
  EXPECT_EQ(read(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &device),
            kAudioHardwareNotRunningError);
  DispatchQueue queue("listeners", DispatchQueue::NoWorker{});
  EXPECT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice),
                                         queue, [](uint32_t, const AudioObjectPropertyAddress*) {}),
            kAudioHardwareNotRunningError);
  TapDescription description;
  AudioObjectID tap = 0;
  // The same status again, although the description is left at its defaults: what counts is that
  // there is no connection.
  EXPECT_EQ(hardware.createProcessTap(description, &tap), kAudioHardwareNotRunningError);
  std::filesystem::remove_all(folder);
}

// The cases fail at different stages: no socket to open, a refused connection, a peer that accepts
// no conversation, and text that is no address. All must end in the same status.
// silentServerAddress is given as a function and called with the scratch folder, like the lambdas.
INSTANTIATE_TEST_SUITE_P(
    , UnreachableServer,
    testing::Values(UnreachableCase{"no_socket", [](const std::string& folder) { return "unix:" + folder + "/none"; }},
                    UnreachableCase{"connection_refused", [](const std::string&) { return "tcp:127.0.0.1:1"; }},
                    UnreachableCase{"socket_that_never_answers",
                                    silentServerAddress},
                    UnreachableCase{"not_a_server_address", [](const std::string&) { return "{bogus}::::"; }}),
    [](const testing::TestParamInfo<UnreachableCase>& info) { return std::string(info.param.name); });

}  // namespace
