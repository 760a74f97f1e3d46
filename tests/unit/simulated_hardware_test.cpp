/*
 * Tests the simulated audio hardware through the calls a capture makes: property reads, creation
 * and teardown, IO delivery, change announcements and the call log. Many tests build a Scenario
 * from JSON and put it in a Rig, whose two queues have no worker thread, so time passes in advance
 * and blocks run in drain, both on the test's thread. The recorded cycles are then compared with
 * counts and samples worked out from the scenario. Objects are made in the order tap, aggregate,
 * IO proc, and the expected ids depend on it. One test uses the real-time clock and real queue
 * threads; the last two go through makeHardware.
 */
#include "platform/hardware/sim/simulated_hardware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/make_hardware.h"
#include "platform/hardware/platform_string.h"
#include "platform/hardware/status_codes.h"

namespace {

// Test scenarios are written inline; a bad one fails the test and falls back to the defaults
// rather than leaving an empty optional to dereference.
Scenario scenarioFrom(const std::string& json) {
  ScenarioLoad load = parseScenario(json, "inline.json", "");
  EXPECT_TRUE(load.scenario) << load.error;
  return load.scenario.value_or(Scenario{});
}

// The stream configuration exists in the input scope and not in the global one, so its reads have
// to pass the scope themselves.
AudioObjectPropertyAddress address(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// What one IO block call saw: a copy of every input buffer and the cycle's first frame.
struct SeenCycle {
  // These copies keep the sizes and channel counts of the list; read the samples from bytes,
  // because mData still points at memory that is not copied here.
  std::vector<AudioBuffer> records;
  std::vector<std::vector<uint8_t>> bytes;
  double sampleTime = 0;
};

// The hardware with the objects a capture makes, its queues drained by hand.
struct Rig {
  // A NoWorker queue has no thread of its own: tasks wait until the test calls drain, which makes
  // the order of events fixed.
  DispatchQueue captureQueue{"capture", DispatchQueue::NoWorker{}};
  DispatchQueue mainQueue{"main", DispatchQueue::NoWorker{}};
  SimulatedHardware hw;  // after the queues: it goes first
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = 0;
  std::vector<SeenCycle> seen;
  std::function<void()> onCycle;  // runs inside the IO block, after the cycle is recorded

  explicit Rig(const std::string& json = "{}") : hw(scenarioFrom(json)) {}

  // A failed ASSERT here ends create and not the calling test, though the test is still marked as
  // failed.
  void create() {
    ASSERT_EQ(hw.createProcessTap(TapDescription{}, &tap), 0);
    ASSERT_EQ(hw.createAggregateDevice(AggregateDeviceDescription{}, &aggregate), 0);
    // The block captures this, so a Rig must stay where it is once create has run.
    ASSERT_EQ(hw.createIOProcIDWithBlock(&proc, aggregate, captureQueue,
                                          [this](const AudioTimeStamp*, const AudioBufferList* in,
                                                 const AudioTimeStamp* inTime, AudioBufferList*,
                                                 const AudioTimeStamp*) { record(*in, *inTime); }),
              0);
  }
  void start() {
    create();
    ASSERT_EQ(hw.deviceStart(aggregate, proc), 0);
  }
  void record(const AudioBufferList& in, const AudioTimeStamp& time) {
    SeenCycle cycle;
    cycle.sampleTime = time.mSampleTime;
    for (uint32_t i = 0; i < in.mNumberBuffers; ++i) {
      // An AudioBufferList ends in an array of variable length, so the entries are reached through
      // audioBufferAt rather than by the declared array size.
      const AudioBuffer& b = audioBufferAt(in, i);
      cycle.records.push_back(b);
      const auto* p = static_cast<const uint8_t*>(b.mData);
      cycle.bytes.emplace_back(p, p + b.mDataByteSize);
    }
    // The cycle is stored before onCycle runs, so a cycle whose callback stops the device still
    // counts.
    seen.push_back(std::move(cycle));
    if (onCycle) onCycle();
  }
  // Moves the clock on in small steps, running what falls due as a busy capture would.
  void run(double seconds, double step = 0.05) {
    // Rounding guards against a quotient that falls just below a whole number, as 0.3 / 0.05 does.
    // With the default step, less than 0.025 s rounds to no steps at all, so short times need a
    // step of their own.
    for (long i = std::lround(seconds / step); i > 0; --i) {
      hw.advance(step);
      // Draining after each step keeps the backlog at about five cycles with the default scenario,
      // far from the two seconds at which cycles are dropped.
      captureQueue.drain();
      mainQueue.drain();
    }
  }
};

// memcpy avoids reading the bytes through a float pointer; bytes left over after the last whole
// float are ignored.
std::vector<float> floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// ---- properties ----

TEST(SimulatedHardwareTest, PropertyReads) {
  // The three rates differ, so a read that answers for the wrong object shows up.
  Rig rig(R"({"outputDevice":{"id":73,"nominalSampleRate":44100},
              "tapFormat":{"mSampleRate":48000,"mChannelsPerFrame":2,"mBytesPerFrame":8,"mBytesPerPacket":8},
              "aggregate":{"nominalSampleRate":96000,"inputBuffers":3}})");
  rig.create();
  ASSERT_EQ(rig.tap, 100u);
  ASSERT_EQ(rig.aggregate, 101u);
  const uint32_t slay = kAudioDevicePropertyStreamConfiguration, inpt = kAudioObjectPropertyScopeInput;

  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    uint32_t size;
    OSStatus status;
    // Empty for the refusals, where there is no data to look at.
    std::function<void(const uint8_t*)> check;
  };
  // These return a check with the wanted value captured by copy, since the table outlives the
  // call.
  auto u32 = [](uint32_t want) { return [want](const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); EXPECT_EQ(v, want); }; };
  auto f64 = [](double want) { return [want](const uint8_t* p) { double v; std::memcpy(&v, p, 8); EXPECT_EQ(v, want); }; };
  // The tap format takes exactly 40 bytes, a double and eight 32-bit fields, so 39 and 41 are both
  // refused. The stream configuration varies in length and accepts spare room; its first field is
  // the buffer count, which u32(3) reads.
  const Case cases[] = {
      {"default output", 1, address(fourCC("dOut")), 4, 0, u32(73)},
      {"device rate", 73, address(fourCC("nsrt")), 8, 0, f64(44100)},
      {"device alive", 73, address(fourCC("livn")), 4, 0, u32(1)},
      {"aggregate rate", 101, address(fourCC("nsrt")), 8, 0, f64(96000)},
      {"tap format", 100, address(fourCC("tfmt")), 40, 0,
       [](const uint8_t* p) {
         AudioStreamBasicDescription f;
         std::memcpy(&f, p, 40);
         EXPECT_EQ(f.mSampleRate, 48000);
         EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
         EXPECT_EQ(f.mChannelsPerFrame, 2u);
         EXPECT_EQ(f.mBytesPerFrame, 8u);
       }},
      {"stream configuration", 101, address(slay, inpt), uint32_t(audioBufferListSize(3)), 0, u32(3)},
      {"stream configuration, room to spare", 101, address(slay, inpt), 200, 0, u32(3)},
      {"tap format, short", 100, address(fourCC("tfmt")), 39, kAudioHardwareBadPropertySizeError, nullptr},
      {"tap format, long", 100, address(fourCC("tfmt")), 41, kAudioHardwareBadPropertySizeError, nullptr},
      {"stream configuration, short", 101, address(slay, inpt), 8, kAudioHardwareBadPropertySizeError, nullptr},
      {"unknown object", 999, address(fourCC("nsrt")), 8, kAudioHardwareBadObjectError, nullptr},
      {"object 0", 0, address(fourCC("nsrt")), 8, kAudioHardwareBadObjectError, nullptr},
      {"tap format of a device", 73, address(fourCC("tfmt")), 40, kAudioHardwareUnknownPropertyError, nullptr},
      {"rate of the system", 1, address(fourCC("nsrt")), 8, kAudioHardwareUnknownPropertyError, nullptr},
      {"stream configuration, global scope", 101, address(slay), 64, kAudioHardwareUnknownPropertyError, nullptr},
  };
  for (const Case& c : cases) {
    // uint64_t gives the room 8-byte alignment, and its 256 bytes cover the largest size tried,
    // 200.
    uint64_t room[32] = {};
    // The call takes the size by pointer and may write it back, so it gets a copy instead of the
    // table's value.
    uint32_t size = c.size;
    EXPECT_EQ(rig.hw.getPropertyData(c.object, c.address, 0, nullptr, &size, room), c.status) << c.name;
    if (c.check) c.check(reinterpret_cast<const uint8_t*>(room));
  }

  uint32_t size = 0;
  EXPECT_EQ(rig.hw.getPropertyDataSize(101, address(slay, inpt), 0, nullptr, &size), 0);
  EXPECT_EQ(size, audioBufferListSize(3));
}

TEST(SimulatedHardwareTest, UIDIsAFreshReferenceOrNone) {
  for (bool empty : {false, true}) {
    SimulatedHardware hw(scenarioFrom(std::string(R"({"outputDevice":{"uid":"Desk"},"emptyUID":)") +
                                      (empty ? "true" : "false") + "}"));
    // A pointer that is neither null nor valid: the empty case passes only if the call really
    // writes null, and nothing may release or read this value.
    PlatformStringRef uid = reinterpret_cast<PlatformStringRef>(uintptr_t(1));
    uint32_t size = sizeof uid;
    ASSERT_EQ(hw.getPropertyData(73, address(fourCC("uid ")), 0, nullptr, &size, &uid), 0);
    if (empty) {
      EXPECT_EQ(uid, nullptr);
    } else {
      ASSERT_NE(uid, nullptr);
      EXPECT_EQ(uid->text, "Desk");
      platformStringRelease(uid);  // the reader owns it; ASan reports a leak otherwise
    }
  }
}

TEST(SimulatedHardwareTest, AggregateWithoutRateOrBuffers) {
  Rig rig(R"({"aggregate":{"nominalSampleRate":0,"inputBuffers":0}})");
  rig.create();
  // Starting from -1, and from 99 for the size below, proves that the zeros are written by the
  // calls. A rate of 0 is an answer with status 0, not an error.
  double rate = -1;
  uint32_t size = 8;
  EXPECT_EQ(rig.hw.getPropertyData(rig.aggregate, address(fourCC("nsrt")), 0, nullptr, &size, &rate), 0);
  EXPECT_EQ(rate, 0);
  size = 99;
  auto slay = address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  EXPECT_EQ(rig.hw.getPropertyDataSize(rig.aggregate, slay, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

// Each entry of the fail map makes its call return the status and leaves nothing behind.
TEST(SimulatedHardwareTest, FailMapMakesEachCallFail) {
  const OSStatus status = 560947818;
  enum class Made { Nothing, Devices, Everything };  // what exists before the call
  struct Case {
    const char* name;
    Made made;
    std::function<OSStatus(Rig&)> call;
  };
  // The returned lambda copies object, address and size, because the parameters are gone by the
  // time a case runs.
  auto read = [](AudioObjectID object, AudioObjectPropertyAddress a, uint32_t size) {
    return [=](Rig& rig) {
      uint64_t room[8] = {};
      uint32_t s = size;
      OSStatus result = rig.hw.getPropertyData(object, a, 0, nullptr, &s, room);
      // A UID read that works hands over a reference the caller owns; without this release the run
      // with no fault would leak it.
      if (a.mSelector == kAudioDevicePropertyDeviceUID && result == 0) {
        PlatformStringRef uid;
        std::memcpy(&uid, room, sizeof uid);
        platformStringRelease(uid);
      }
      return result;
    };
  };
  // The names are the keys of the scenario's fail map and go into the JSON as they stand.
  const Case cases[] = {
      {"readDefaultOutput", Made::Nothing, read(1, address(fourCC("dOut")), 4)},
      {"readUID", Made::Nothing, read(73, address(fourCC("uid ")), 8)},
      {"readNominalRate", Made::Nothing, read(73, address(fourCC("nsrt")), 8)},
      {"readTapFormat", Made::Devices, read(100, address(fourCC("tfmt")), 40)},
      {"readStreamConfiguration", Made::Devices,
       [](Rig& rig) {
         uint32_t size = 0;
         return rig.hw.getPropertyDataSize(101, address(kAudioDevicePropertyStreamConfiguration,
                                                        kAudioObjectPropertyScopeInput),
                                           0, nullptr, &size);
       }},
      {"translatePID", Made::Nothing,
       [](Rig& rig) {
         // 7 is a marker for "not written". With no fault the unknown pid 4242 is answered with
         // object 0 and status 0; with the fault the 7 must survive.
         AudioObjectID process = 7;
         uint32_t size = sizeof process;
         const int32_t pid = 4242;
         OSStatus s = rig.hw.getPropertyData(1, address(fourCC("id2p")), sizeof pid, &pid, &size, &process);
         EXPECT_EQ(process, s == 0 ? 0u : 7u);
         return s;
       }},
      {"createProcessTap", Made::Nothing,
       [](Rig& rig) {
         AudioObjectID id = 7;
         OSStatus s = rig.hw.createProcessTap(TapDescription{}, &id);
         EXPECT_EQ(id, s == 0 ? 100u : 7u);
         return s;
       }},
      {"createAggregateDevice", Made::Nothing,
       [](Rig& rig) {
         AudioObjectID id = 7;
         OSStatus s = rig.hw.createAggregateDevice(AggregateDeviceDescription{}, &id);
         // Taps and aggregates share one run of ids, so the aggregate gets 100 here, where no tap
         // was made before it.
         EXPECT_EQ(id, s == 0 ? 100u : 7u);
         return s;
       }},
      {"createIOProc", Made::Devices,
       [](Rig& rig) {
         AudioDeviceIOProcID id = 7;
         OSStatus s = rig.hw.createIOProcIDWithBlock(&id, 101, rig.captureQueue, [](auto...) {});
         // IO proc ids count separately, from 1.
         EXPECT_EQ(id, s == 0 ? 1u : 7u);
         return s;
       }},
      {"startDevice", Made::Everything,
       [](Rig& rig) {
         OSStatus s = rig.hw.deviceStart(rig.aggregate, rig.proc);
         // 0.1 s holds ten cycles of 480 frames at 48000 per second; a start that failed must
         // deliver none.
         rig.run(0.1);
         EXPECT_EQ(rig.seen.size(), s == 0 ? 10u : 0u);
         return s;
       }},
  };
  for (const Case& c : cases) {
    // The run without the fault is the control: it shows that the call works in this setting, so
    // the failure comes from the map.
    for (bool armed : {true, false}) {
      Rig rig(armed ? std::string(R"({"fail":{")") + c.name + R"(":)" + std::to_string(status) + "}}" : "{}");
      if (c.made == Made::Everything) {
        rig.create();
      } else if (c.made == Made::Devices) {
        // Not rig.create(): that would also make an IO proc, which would trip over the armed
        // createIOProc fault and use up id 1.
        ASSERT_EQ(rig.hw.createProcessTap(TapDescription{}, &rig.tap), 0);
        ASSERT_EQ(rig.hw.createAggregateDevice(AggregateDeviceDescription{}, &rig.aggregate), 0);
      }
      EXPECT_EQ(c.call(rig), armed ? status : 0) << c.name << (armed ? " with" : " without") << " its fault";
    }
  }
}

// ---- processes ----

// The scenario's processes as audio objects: ids from 1000 in scenario order, skipping the
// output device's; 'id2p', 'prs#' and 'ppid', and what each read writes in the call log.
TEST(SimulatedHardwareTest, ProcessObjects) {
  // The device's id 1001 falls among the process ids, so the three processes get 1000, 1002 and
  // 1003.
  SimulatedHardware hw(scenarioFrom(R"({"outputDevice":{"id":1001},
      "processes":[{"pid":4242},{"pid":4343,"playing":false},{"pid":2147483647,"playing":true}]})"));
  const auto id2p = address(fourCC("id2p")), prs = address(fourCC("prs#")), ppid = address(fourCC("ppid"));

  const struct {
    int32_t pid;
    AudioObjectID object;
  } translations[] = {{4242, 1000}, {4343, 1002}, {2147483647, 1003}, {9999, 0}, {0, 0}, {-4242, 0}};
  for (const auto& t : translations) {
    // 77 shows that the answer 0 for an unknown, zero or negative pid is written by the call. The
    // status is 0 for those as well.
    AudioObjectID object = 77;
    uint32_t size = sizeof object;
    EXPECT_EQ(hw.getPropertyData(1, id2p, sizeof t.pid, &t.pid, &size, &object), 0) << t.pid;
    EXPECT_EQ(object, t.object) << t.pid;
  }
  for (const auto& [object, pid] : std::vector<std::pair<AudioObjectID, int32_t>>{{1000, 4242}, {1002, 4343}}) {
    int32_t read = 0;
    uint32_t size = sizeof read;
    EXPECT_EQ(hw.getPropertyData(object, ppid, 0, nullptr, &size, &read), 0);
    EXPECT_EQ(read, pid);
  }

  // The playing ones only, in scenario order.
  uint32_t size = 0;
  EXPECT_EQ(hw.getPropertyDataSize(1, prs, 0, nullptr, &size), 0);
  // Two playing processes at 4 bytes each; pid 4343 is not playing and is left out.
  EXPECT_EQ(size, 8u);
  AudioObjectID list[4] = {};
  size = sizeof list;
  EXPECT_EQ(hw.getPropertyData(1, prs, 0, nullptr, &size, list), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(list[0], 1000u);
  EXPECT_EQ(list[1], 1003u);
  // Room for one id of two is refused rather than filled in part.
  size = 4;
  EXPECT_EQ(hw.getPropertyData(1, prs, 0, nullptr, &size, list), kAudioHardwareBadPropertySizeError);

  // Wrong shapes of the reads.
  const int32_t pid = 4242;
  const int64_t wide = 4242;
  AudioObjectID object = 0;
  int32_t value = 0;
  // An id2p read without a qualifier pointer is an illegal operation, with a claimed size of 0 or
  // of 4, while a qualifier or a room of the wrong size is a size error.
  const struct {
    const char* name;
    AudioObjectID on;
    AudioObjectPropertyAddress a;
    uint32_t qualifierSize;
    const void* qualifier;
    uint32_t size;
    void* out;
    OSStatus status;
  } refusals[] = {
      {"id2p without a qualifier", 1, id2p, 0, nullptr, 4, &object, kAudioHardwareIllegalOperationError},
      {"id2p, qualifier size without the qualifier", 1, id2p, 4, nullptr, 4, &object, kAudioHardwareIllegalOperationError},
      {"id2p, 8-byte qualifier", 1, id2p, 8, &wide, 4, &object, kAudioHardwareBadPropertySizeError},
      {"id2p, short room", 1, id2p, 4, &pid, 2, &object, kAudioHardwareBadPropertySizeError},
      {"id2p of a device", 1001, id2p, 4, &pid, 4, &object, kAudioHardwareUnknownPropertyError},
      {"ppid of the system", 1, ppid, 0, nullptr, 4, &value, kAudioHardwareUnknownPropertyError},
      {"ppid of the device", 1001, ppid, 0, nullptr, 4, &value, kAudioHardwareUnknownPropertyError},
      {"ppid of an object past the processes", 1004, ppid, 0, nullptr, 4, &value, kAudioHardwareBadObjectError},
      {"rate of a process", 1000, address(fourCC("nsrt")), 0, nullptr, 8, &value, kAudioHardwareUnknownPropertyError},
  };
  for (const auto& r : refusals) {
    uint32_t room = r.size;
    EXPECT_EQ(hw.getPropertyData(r.on, r.a, r.qualifierSize, r.qualifier, &room, r.out), r.status) << r.name;
  }

  // The indices follow the order of the reads above: six translations at 0 to 5, two ppid reads at
  // 6 and 7, then the prs# size query at 8. A read added before these shifts them.
  const std::vector<std::string> log = hw.callLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "getPropertyData object=1 selector=id2p qualifier=4242 status=0");
  EXPECT_EQ(log[4], "getPropertyData object=1 selector=id2p qualifier=0 status=0");
  EXPECT_EQ(log[5], "getPropertyData object=1 selector=id2p qualifier=-4242 status=0");
  EXPECT_EQ(log[6], "getPropertyData object=1000 selector=ppid status=0");
  EXPECT_EQ(log[8], "getPropertyDataSize object=1 selector=prs# status=0");
}

TEST(SimulatedHardwareTest, NoProcessesListsNone) {
  SimulatedHardware hw(Scenario{});
  uint32_t size = 99;
  EXPECT_EQ(hw.getPropertyDataSize(1, address(fourCC("prs#")), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  // A null buffer is accepted here, because size is 0 after the query and there is nothing to
  // write.
  EXPECT_EQ(hw.getPropertyData(1, address(fourCC("prs#")), 0, nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 0u);
}

TEST(SimulatedHardwareTest, CreatedIdsSkipTheProcessObjects) {
  SimulatedHardware hw(scenarioFrom(R"({"processes":[{"pid":10},{"pid":11}]})"));
  std::vector<AudioObjectID> ids;
  // Ids run from 100, so tap i gets 100 + i, up to 999 at index 899. 1000 and 1001 belong to the
  // two processes, which moves index 900 on to 1002.
  for (int i = 0; i < 902; ++i) {
    AudioObjectID id = 0;
    ASSERT_EQ(hw.createProcessTap(TapDescription{}, &id), 0);
    ids.push_back(id);
  }
  EXPECT_EQ(ids[899], 999u);
  EXPECT_EQ(ids[900], 1002u);
  EXPECT_EQ(ids[901], 1003u);
}

// The call log shows the description's lists by pid, unless the tap is over every process.
TEST(SimulatedHardwareTest, ProcessTapLogShowsTheLists) {
  using Objects = std::vector<AudioObjectID>;
  // Objects 1000 and 1001 are pids 4242 and 4343. The log keeps the order of the list, shows an id
  // that is no process as # and the number, and leaves out= away when creation fails.
  const struct {
    const char* name;
    bool global;
    Objects included, excluded;
    std::string line;
  } cases[] = {
      {"every process", true, {}, {}, "createProcessTap out=100 status=0"},
      {"an include list of a global tap is not read", true, {1000}, {}, "createProcessTap out=100 status=0"},
      {"all but some", true, {}, {1001, 1000}, "createProcessTap exclude=[4343,4242] out=100 status=0"},
      {"only some", false, {1000}, {}, "createProcessTap include=[4242] out=100 status=0"},
      {"only none", false, {}, {}, "createProcessTap include=[] out=100 status=0"},
      {"some less some", false, {1000, 1001}, {1001}, "createProcessTap include=[4242,4343] exclude=[4343] out=100 status=0"},
      {"an object that is no process", true, {}, {1000, 73}, "createProcessTap exclude=[4242,#73] status=560947818"},
      {"an unknown object included", false, {5}, {}, "createProcessTap include=[#5] status=560947818"},
  };
  for (const auto& c : cases) {
    SimulatedHardware hw(scenarioFrom(R"({"processes":[{"pid":4242},{"pid":4343}]})"));
    TapDescription description;
    description.global = c.global;
    description.includedProcesses = c.included;
    description.excludedProcesses = c.excluded;
    AudioObjectID tap = 0;
    const OSStatus status = hw.createProcessTap(description, &tap);
    EXPECT_EQ(hw.callLog(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(status == 0, c.line.find("status=0") != std::string::npos) << c.name;
    // Holds for the refused descriptions too: the last description is recorded whether or not a
    // tap was made.
    EXPECT_EQ(hw.lastTapDescription()->excludedProcesses, c.excluded) << c.name;
  }
}

// ---- creation, teardown and the call log ----

TEST(SimulatedHardwareTest, CallLogOfACaptureLifetime) {
  Rig rig;
  rig.start();
  auto listener = [](uint32_t, const AudioObjectPropertyAddress*) {};
  rig.hw.addPropertyListener(73, address(fourCC("nsrt")), rig.mainQueue, listener);
  PlatformStringRef uid = nullptr;
  uint32_t size = 8;
  rig.hw.getPropertyData(73, address(fourCC("uid ")), 0, nullptr, &size, &uid);
  platformStringRelease(uid);
  EXPECT_EQ(rig.hw.deviceStop(rig.aggregate, rig.proc), 0);
  EXPECT_EQ(rig.hw.destroyIOProcID(rig.aggregate, rig.proc), 0);
  EXPECT_EQ(rig.hw.destroyAggregateDevice(rig.aggregate), 0);
  EXPECT_EQ(rig.hw.destroyProcessTap(rig.tap), 0);
  // Once gone, the objects are unknown.
  EXPECT_EQ(rig.hw.destroyAggregateDevice(rig.aggregate), kAudioHardwareBadObjectError);
  EXPECT_EQ(rig.hw.destroyProcessTap(rig.tap), kAudioHardwareBadObjectError);
  EXPECT_EQ(rig.hw.deviceStop(rig.aggregate, rig.proc), kAudioHardwareBadObjectError);
  EXPECT_EQ(rig.hw.addPropertyListener(rig.tap, address(fourCC("tfmt")), rig.mainQueue, listener),
            kAudioHardwareBadObjectError);

  // The first four lines come from rig.start(). The space in a selector is logged as an
  // underscore, so 'uid ' shows as uid_, and the calls on destroyed objects are logged with their
  // status as well.
  const std::vector<std::string> expected = {
      "createProcessTap out=100 status=0",
      "createAggregateDevice out=101 status=0",
      "createIOProcIDWithBlock object=101 out=1 status=0",
      "deviceStart object=101 proc=1 status=0",
      "addPropertyListener object=73 selector=nsrt status=0",
      "getPropertyData object=73 selector=uid_ status=0",
      "deviceStop object=101 proc=1 status=0",
      "destroyIOProcID object=101 proc=1 status=0",
      "destroyAggregateDevice object=101 status=0",
      "destroyProcessTap object=100 status=0",
      "destroyAggregateDevice object=101 status=560947818",
      "destroyProcessTap object=100 status=560947818",
      "deviceStop object=101 proc=1 status=560947818",
      "addPropertyListener object=100 selector=tfmt status=560947818",
  };
  EXPECT_EQ(rig.hw.callLog(), expected);
}

TEST(SimulatedHardwareTest, FailedCreationLogsNoId) {
  // The text nope is the status 1852797029, which is kAudioHardwareIllegalOperationError; the
  // logged line has no out= because no id was given.
  Rig rig(R"({"fail":{"createProcessTap":"nope"}})");
  AudioObjectID id = 0;
  EXPECT_EQ(rig.hw.createProcessTap(TapDescription{}, &id), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(rig.hw.callLog(), std::vector<std::string>{"createProcessTap status=1852797029"});
}

TEST(SimulatedHardwareTest, CreatedIdsSkipTheOutputDevice) {
  // The device takes the id the tap would get, so both creations move up by one.
  Rig rig(R"({"outputDevice":{"id":100}})");
  rig.create();
  EXPECT_EQ(rig.tap, 101u);
  EXPECT_EQ(rig.aggregate, 102u);
}

TEST(SimulatedHardwareTest, CreationCallsAreRecorded) {
  Rig rig;
  TapDescription tap;
  tap.uuid = Uuid::random();
  tap.muteBehavior = 0;
  AggregateDeviceDescription aggregate;
  aggregate.name = "Tap Device";
  aggregate.master = "SimSpeakers";
  // The aggregate refers to its tap by the text of the tap's uuid, so both sides must come from
  // the same value.
  aggregate.taps.push_back({true, tap.uuid.text()});
  AudioObjectID id = 0;
  rig.hw.createProcessTap(tap, &id);
  rig.hw.createAggregateDevice(aggregate, &id);
  ASSERT_TRUE(rig.hw.lastTapDescription());
  EXPECT_EQ(rig.hw.lastTapDescription()->uuid, tap.uuid);
  ASSERT_TRUE(rig.hw.lastAggregateDescription());
  EXPECT_EQ(rig.hw.lastAggregateDescription()->name, "Tap Device");
  ASSERT_EQ(rig.hw.lastAggregateDescription()->taps.size(), 1u);
  EXPECT_EQ(rig.hw.lastAggregateDescription()->taps[0].uid, tap.uuid.text());
}

TEST(SimulatedHardwareTest, IOProcOnlyOnAnAggregateDevice) {
  Rig rig;
  rig.create();
  AudioDeviceIOProcID id = 0;
  auto block = [](auto...) {};
  // 73 exists but is the plain output device, a bad device; 555 does not exist, a bad object.
  // Starting an existing aggregate with a proc id that was not handed out is an illegal operation.
  EXPECT_EQ(rig.hw.createIOProcIDWithBlock(&id, 73, rig.captureQueue, block), kAudioHardwareBadDeviceError);
  EXPECT_EQ(rig.hw.createIOProcIDWithBlock(&id, 555, rig.captureQueue, block), kAudioHardwareBadObjectError);
  EXPECT_EQ(rig.hw.deviceStart(rig.aggregate, rig.proc + 1), kAudioHardwareIllegalOperationError);
}

// ---- IO delivery on the manual clock ----

TEST(SimulatedHardwareTest, CycleCountFollowsTheTrueRate) {
  struct Case {
    std::string json;
    double seconds;
    size_t cycles;
  };
  // Only whole cycles count: 2 x 44100 / 512 = 172.27 gives 172. A pause takes away its share at
  // 100 cycles a second: 300 - 50 = 250, and 200 - 25 - 0 = 175.
  const Case cases[] = {
      {"{}", 1.0, 100},
      {"{}", 0.005, 0},  // not one whole cycle yet
      {R"({"io":{"framesPerCycle":512,"cycleRate":44100}})", 2.0, 172},  // floor(2 * 44100 / 512)
      {R"({"io":{"framesPerCycle":480,"cycleRate":44100}})", 3.0, 275},  // floor(3 * 44100 / 480)
      {R"({"io":{"pauses":[{"at":2.0,"seconds":0.5}]}})", 3.0, 250},
      {R"({"io":{"pauses":[{"at":0.5,"seconds":0.25},{"at":1,"seconds":0}]}})", 2.0, 175},
  };
  for (const Case& c : cases) {
    Rig rig(c.json);
    rig.hw.advance(5);  // time before the start counts for nothing
    rig.start();
    // The 0.005 s case needs its own step, since run would round it to no steps and the expected 0
    // would prove nothing.
    rig.run(c.seconds, c.seconds < 0.05 ? c.seconds : 0.05);
    EXPECT_EQ(rig.seen.size(), c.cycles) << c.json;
    // Cycles lost to a pause are not counted as dropped; that count is for a queue that is full.
    EXPECT_EQ(rig.hw.droppedCycles(), 0u);
  }
}

TEST(SimulatedHardwareTest, PausedFramesAreSkippedNotShifted) {
  Rig rig(R"({"io":{"pauses":[{"at":0.1,"seconds":0.05}]}})");
  rig.start();
  rig.run(0.3);
  ASSERT_EQ(rig.seen.size(), 25u);
  // Cycles 0..8 end before 0.1 s; cycles 9..13 (ending at 0.10 .. 0.14 s) are lost.
  EXPECT_EQ(rig.seen[8].sampleTime, 8 * 480);
  // The pause covers 0.1 s up to but not including 0.15 s, so cycle 14, which ends at 0.15 s, is
  // the next one delivered, starting at frame 6720.
  EXPECT_EQ(rig.seen[9].sampleTime, 14 * 480);
  // The signal after the pause is where the true time says, not where the last cycle left off.
  std::vector<float> after = floats(rig.seen[9].bytes.back());
  const double peak = std::pow(10, -6 / 20.0);
  // A stride of 37 has no common factor with the 48 samples of one turn, so the 13 samples checked
  // fall at different phases.
  for (int i = 0; i < 480; i += 37) {
    double expected = peak * std::sin(2 * std::numbers::pi * 1000 * double(14 * 480 + i) / 48000);
    EXPECT_NEAR(after[i], expected, 1e-6) << i;
  }
}

TEST(SimulatedHardwareTest, LeadingBuffersComeBeforeTheTaps) {
  struct Case {
    std::string json;
    uint32_t buffers;       // in each input list
    uint32_t tapBuffers;    // at its end
    uint32_t channelsEach;  // per tap buffer
    uint32_t bytesEach;
  };
  const Case cases[] = {
      {R"({"io":{"leadingBuffers":2}})", 3, 1, 1, 480 * 4},
      // Interleaved stereo float32: one buffer of two channels.
      {R"({"tapFormat":{"mChannelsPerFrame":2,"mBytesPerFrame":8,"mBytesPerPacket":8},"io":{"leadingBuffers":1}})", 2, 1,
       2, 480 * 8},
      // Non-interleaved stereo int16 (flags signed | packed | non-interleaved): one buffer per channel.
      {R"({"tapFormat":{"mFormatFlags":44,"mChannelsPerFrame":2,"mBytesPerFrame":2,"mBytesPerPacket":2,
          "mBitsPerChannel":16},"io":{"leadingBuffers":1}})",
       3, 2, 1, 480 * 2},
  };
  for (const Case& c : cases) {
    Rig rig(c.json);
    rig.start();
    rig.run(0.05);
    ASSERT_EQ(rig.seen.size(), 5u) << c.json;
    const SeenCycle& cycle = rig.seen[2];
    ASSERT_EQ(cycle.records.size(), c.buffers) << c.json;
    // Tap buffers sit at the end of the list, so the first index follows from the two counts: 3 -
    // 2 = 1 for non-interleaved stereo after one leading buffer.
    const uint32_t firstTap = c.buffers - c.tapBuffers;
    for (uint32_t i = 0; i < c.buffers; ++i) {
      EXPECT_EQ(cycle.records[i].mDataByteSize, c.bytesEach) << c.json << " buffer " << i;
      EXPECT_EQ(cycle.records[i].mNumberChannels, c.channelsEach) << c.json << " buffer " << i;
      bool silent = std::all_of(cycle.bytes[i].begin(), cycle.bytes[i].end(), [](uint8_t b) { return b == 0; });
      EXPECT_EQ(silent, i < firstTap) << c.json << " buffer " << i;
      if (i > firstTap) {
        EXPECT_EQ(cycle.bytes[i], cycle.bytes[firstTap]) << "channels differ";
      }
    }
  }
}

// Counts rising zero crossings of the tap's samples over the first `frames` frames.
template <typename Sample>
size_t risingCrossings(const std::vector<SeenCycle>& seen, size_t frames) {
  std::vector<Sample> all;
  for (const SeenCycle& c : seen) {
    // The tap's samples are in the last buffer, whatever comes before it.
    const auto& b = c.bytes.back();
    size_t n = b.size() / sizeof(Sample);
    size_t at = all.size();
    all.resize(at + n);
    std::memcpy(all.data() + at, b.data(), n * sizeof(Sample));
  }
  EXPECT_GE(all.size(), frames);
  size_t count = 0;
  // A crossing needs a negative sample before it, so a sine that starts at 0 does not count its
  // first turn; the callers allow 1 either way. min keeps the loop inside the data when fewer
  // frames arrived.
  for (size_t i = 1; i < std::min(frames, all.size()); ++i) count += all[i - 1] < 0 && all[i] >= 0;
  return count;
}

TEST(SimulatedHardwareTest, SineIsSampledAtTheTrueRate) {
  // The tap says 48000 but 44100 frames arrive each second: 1000 Hz takes 44.1 frames a turn,
  // which a reader trusting 48000 hears as about 1088 Hz.
  Rig rig(R"({"io":{"framesPerCycle":441,"cycleRate":44100,"signal":{"frequency":1000,"level":-6}}})");
  rig.start();
  rig.run(1.0);
  ASSERT_EQ(rig.seen.size(), 100u);
  EXPECT_NEAR(double(risingCrossings<float>(rig.seen, 44100)), 1000, 1);
  float peak = 0;
  for (const SeenCycle& c : rig.seen) {
    for (float v : floats(c.bytes.back())) peak = std::max(peak, std::abs(v));
  }
  // With 44.1 samples a turn the peak can fall between two samples, hence the tolerance.
  EXPECT_NEAR(peak, std::pow(10, -6 / 20.0), 1e-3);  // -6 dBFS
}

TEST(SimulatedHardwareTest, SineInInt16AndSilence) {
  // Flags 12 are signed integer (4) and packed (8).
  Rig sine(R"({"tapFormat":{"mFormatFlags":12,"mBytesPerFrame":2,"mBytesPerPacket":2,"mBitsPerChannel":16},
               "io":{"signal":{"frequency":500,"level":0}}})");
  sine.start();
  sine.run(0.5);
  EXPECT_NEAR(double(risingCrossings<int16_t>(sine.seen, 24000)), 250, 1);
  int16_t top = 0;
  for (const SeenCycle& c : sine.seen) {
    std::vector<int16_t> s(c.bytes.back().size() / 2);
    std::memcpy(s.data(), c.bytes.back().data(), s.size() * 2);
    for (int16_t v : s) top = std::max(top, v);
  }
  // 500 Hz at 48000 is 96 samples a turn, so sample 24 lies exactly on the peak and equality can
  // be asked for.
  EXPECT_EQ(top, 32767);  // 0 dBFS reaches full scale, and no further

  Rig quiet(R"({"io":{"signal":{"kind":"silence"}}})");
  quiet.start();
  quiet.run(0.1);
  // Silence still arrives as full cycles, not as missing ones.
  ASSERT_EQ(quiet.seen.size(), 10u);
  for (const SeenCycle& c : quiet.seen) {
    EXPECT_TRUE(std::all_of(c.bytes.back().begin(), c.bytes.back().end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(SimulatedHardwareTest, FileSignalThenSilence) {
  // The kind given here is replaced below and the samples are put in directly, so no file on disk
  // is needed. 4 frames at 400 per second make a cycle of 10 ms.
  Scenario s = scenarioFrom(R"({"io":{"framesPerCycle":4,"cycleRate":400,"signal":{"kind":"silence"}}})");
  s.io.signal.kind = SimSignal::Kind::File;
  // No byte is 0, so the signal's 24 bytes can be told from the silence that must fill the
  // remaining 24 of the three cycles.
  for (int i = 0; i < 24; ++i) s.io.signal.samples.push_back(uint8_t(i + 1));  // 6 frames of 4 bytes
  DispatchQueue queue("capture", DispatchQueue::NoWorker{});
  SimulatedHardware hw(std::move(s));
  std::vector<uint8_t> got;
  AudioObjectID tap, aggregate;
  AudioDeviceIOProcID proc;
  hw.createProcessTap({}, &tap);
  hw.createAggregateDevice({}, &aggregate);
  hw.createIOProcIDWithBlock(&proc, aggregate, queue, [&](auto, const AudioBufferList* in, auto...) {
    const AudioBuffer& b = audioBufferAt(*in, in->mNumberBuffers - 1);
    got.insert(got.end(), static_cast<uint8_t*>(b.mData), static_cast<uint8_t*>(b.mData) + b.mDataByteSize);
  });
  hw.deviceStart(aggregate, proc);
  hw.advance(0.03);  // three cycles of 4 frames
  queue.drain();
  ASSERT_EQ(got.size(), 48u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i < 24 ? i + 1 : 0) << i;
}

TEST(SimulatedHardwareTest, StopFromInsideTheBlockEndsDelivery) {
  for (bool destroy : {false, true}) {
    Rig rig;
    rig.start();
    bool stopped = false;
    rig.onCycle = [&] {
      // A second delivery would already be in seen when it gets here, so the count at the end
      // catches it; the flag just prevents a second stop.
      if (stopped) return;
      stopped = true;
      EXPECT_EQ(rig.hw.deviceStop(rig.aggregate, rig.proc), 0);
      if (destroy) {
        EXPECT_EQ(rig.hw.destroyIOProcID(rig.aggregate, rig.proc), 0);
        EXPECT_EQ(rig.hw.destroyAggregateDevice(rig.aggregate), 0);
      }
    };
    // Five cycles are already queued when the first one stops the device: none of the rest run.
    rig.hw.advance(0.05);
    rig.captureQueue.drain();
    // Further time shows that no new cycles are queued either.
    rig.run(0.5);
    EXPECT_EQ(rig.seen.size(), 1u) << (destroy ? "destroy" : "stop");
  }
}

TEST(SimulatedHardwareTest, StalledQueueHoldsAtMostTwoSeconds) {
  Rig rig;
  rig.start();
  rig.hw.advance(5.0);  // nobody drains: 500 cycles fall due
  // Two seconds are 200 cycles of 10 ms, so 300 of the 500 find no room.
  EXPECT_EQ(rig.hw.droppedCycles(), 300u);
  rig.captureQueue.drain();
  EXPECT_EQ(rig.seen.size(), 200u);
  rig.run(1.0);  // room again: delivery goes on
  EXPECT_EQ(rig.seen.size(), 300u);
  EXPECT_EQ(rig.hw.droppedCycles(), 300u);
}

TEST(SimulatedHardwareTest, RestartBeginsAFreshRun) {
  Rig rig;
  rig.start();
  rig.run(0.1);
  ASSERT_EQ(rig.hw.deviceStop(rig.aggregate, rig.proc), 0);
  rig.run(0.1);
  EXPECT_EQ(rig.seen.size(), 10u);
  ASSERT_EQ(rig.hw.deviceStart(rig.aggregate, rig.proc), 0);
  rig.run(0.1);
  EXPECT_EQ(rig.seen.size(), 20u);
  // Sample time starts again at 0 rather than going on from the first run.
  EXPECT_EQ(rig.seen[10].sampleTime, 0);
}

// ---- changes ----

TEST(SimulatedHardwareTest, ChangesReachTheListenersOfTheirObjectAndSelector) {
  Rig rig(R"({"changes":[{"at":0.5,"object":"outputDevice","selector":"nsrt"},
                         {"at":1.0,"object":"system","selector":"dOut"},
                         {"at":1.0,"object":"tap","selector":"tfmt"},
                         {"at":2.0,"object":"aggregate","selector":"nsrt"},
                         {"at":2.5,"object":"outputDevice","selector":"livn"}]})");
  rig.create();
  std::vector<std::string> heard;
  // The selector parameter takes four characters and the terminating null; a literal of another
  // length does not compile. name is copied into the block, since the caller's string ends with
  // the call.
  auto listen = [&](AudioObjectID object, const char (&selector)[5], const std::string& name) {
    PropertyListenerBlock block = [&heard, name](uint32_t count, const AudioObjectPropertyAddress* a) {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(a->mScope, kAudioObjectPropertyScopeGlobal);
      // Takes the selector apart high byte first, the reverse of fourCC.
      heard.push_back(name + "@" + std::string{char(a->mSelector >> 24), char(a->mSelector >> 16),
                                               char(a->mSelector >> 8), char(a->mSelector)});
    };
    ASSERT_EQ(rig.hw.addPropertyListener(object, address(fourCC(selector)), rig.mainQueue, block), 0);
  };
  listen(1, "dOut", "system");
  // Two listeners on one address: both hear the change, in the order they were added.
  listen(1, "dOut", "system2");
  listen(73, "nsrt", "device");
  listen(73, "livn", "device");
  listen(rig.tap, "tfmt", "tap");
  listen(rig.aggregate, "nsrt", "aggregate");
  listen(rig.aggregate, "livn", "aggregate");  // never announced

  // Change times count from the start of the device and not from the hardware's creation, so these
  // three seconds use none of them up.
  rig.run(3.0);  // nothing before the device starts
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(rig.hw.deviceStart(rig.aggregate, rig.proc), 0);

  struct Step {
    double until;
    std::vector<std::string> heard;
  };
  // The lists are cumulative. The first checks lie 0.05 s to either side of the change at 0.5 s,
  // so no result hangs on rounding at the moment itself.
  const Step steps[] = {
      {0.45, {}},
      {0.55, {"device@nsrt"}},
      {1.05, {"device@nsrt", "system@dOut", "system2@dOut", "tap@tfmt"}},
      {3.0, {"device@nsrt", "system@dOut", "system2@dOut", "tap@tfmt", "aggregate@nsrt", "device@livn"}},
  };
  double now = 0;
  for (const Step& s : steps) {
    rig.run(s.until - now);
    now = s.until;
    EXPECT_EQ(heard, s.heard) << "at " << s.until;
  }
}

TEST(SimulatedHardwareTest, ChangeAtZeroIsPostedByTheStart) {
  Rig rig(R"({"changes":[{"at":0,"object":"system","selector":"dOut"}]})");
  rig.create();
  int calls = 0;
  rig.hw.addPropertyListener(1, address(fourCC("dOut")), rig.mainQueue, [&](auto...) { ++calls; });
  rig.hw.deviceStart(rig.aggregate, rig.proc);
  // No advance is needed: the start itself puts the call on the queue, and draining runs it.
  rig.mainQueue.drain();
  EXPECT_EQ(calls, 1);
}

// ---- real time ----

// Waits for pred with a generous deadline, woken by whoever changes its state.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  template <typename Pred>
  bool waitFor(Pred pred) {
    // pred is checked under the mutex, before waiting and after each wake-up, so the state it
    // reads must be changed under the same mutex. The result is pred's last value, false if 30 s
    // pass in vain.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

TEST(SimulatedHardwareTest, ConcurrentRealTimeDeliveryAndStopFromTheBlock) {
  // These queues have threads of their own. The counters and flags the blocks touch are declared
  // outside the inner scope, so they outlive the hardware.
  DispatchQueue capture("capture");
  DispatchQueue listeners("listeners");
  Waiter waiter;
  int cycles = 0;
  bool changed = false;
  bool tornDown = false;
  {
    Scenario s = scenarioFrom(R"({"changes":[{"at":0.05,"object":"aggregate","selector":"nsrt"}]})");
    SimulatedHardware hw(std::move(s), SimClock::RealTime);
    AudioObjectID tap, aggregate;
    AudioDeviceIOProcID proc;
    ASSERT_EQ(hw.createProcessTap({}, &tap), 0);
    ASSERT_EQ(hw.createAggregateDevice({}, &aggregate), 0);
    hw.addPropertyListener(aggregate, address(fourCC("nsrt")), listeners, [&](auto...) {
      std::lock_guard<std::mutex> lock(waiter.mutex);
      changed = true;
      waiter.changed.notify_all();
    });
    ASSERT_EQ(hw.createIOProcIDWithBlock(&proc, aggregate, capture,
                                          [&](auto...) {
                                            bool last;
                                            {
                                              std::lock_guard<std::mutex> lock(waiter.mutex);
                                              // Decided under the lock and true for one cycle; the
                                              // lock is then released so that the teardown calls
                                              // are made without it, as the listener takes the
                                              // same mutex on another thread.
                                              last = ++cycles == 10;
                                            }
                                            if (last) {  // tear down from the capture queue, as a failed write does
                                              hw.deviceStop(aggregate, proc);
                                              hw.destroyIOProcID(aggregate, proc);
                                              std::lock_guard<std::mutex> lock(waiter.mutex);
                                              tornDown = true;
                                            }
                                            waiter.changed.notify_all();
                                          }),
              0);
    ASSERT_EQ(hw.deviceStart(aggregate, proc), 0);
    // The two happen on different queues in no fixed order, so both are awaited before the
    // hardware goes out of scope.
    EXPECT_TRUE(waiter.waitFor([&] { return tornDown && changed; }));
    EXPECT_GT(hw.now(), 0.0);
  }
  // The hardware is gone; a sentinel task proves the capture queue has run all it was given.
  bool drained = false;
  capture.async([&] {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    drained = true;
    waiter.changed.notify_all();
  });
  EXPECT_TRUE(waiter.waitFor([&] { return drained; }));
  std::lock_guard<std::mutex> lock(waiter.mutex);
  // Exactly ten: nothing may be delivered after the block that stopped the device.
  EXPECT_EQ(cycles, 10);
}

// ---- the executable's hardware ----

TEST(SimulatedHardwareTest, MakeHardwareRefusesABadScenario) {
  // setenv runs inside the child process of EXPECT_EXIT, so this process keeps its environment.
  const std::string path = std::string(AUDIO_TAP_FIXTURES) + "/scenarios/wrong_type.json";
  EXPECT_EXIT(
      {
        setenv("AUDIO_TAP_SCENARIO", path.c_str(), 1);
        makeHardware();
      },
      testing::ExitedWithCode(2), "audio-tap-sim: scenario " + path + ": io.framesPerCycle: expected a number");
}

TEST(SimulatedHardwareTest, MakeHardwareAppendsTheCallLog) {
  std::string dir = testing::TempDir() + "simlog_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string log = dir + "/calls.log";
  { std::ofstream(log) << "earlier line\n"; }
  unsetenv("AUDIO_TAP_SCENARIO");
  setenv("AUDIO_TAP_SIM_LOG", log.c_str(), 1);
  auto hw = makeHardware();
  // makeHardware has taken the path by now, so the variable is cleared to keep it from later
  // tests; the calls below are still logged.
  unsetenv("AUDIO_TAP_SIM_LOG");
  AudioObjectID device = 0;
  uint32_t size = 4;
  EXPECT_EQ(hw->getPropertyData(1, address(fourCC("dOut")), 0, nullptr, &size, &device), 0);
  EXPECT_EQ(device, 73u);  // the default scenario
  AudioObjectID tap = 0;
  hw->createProcessTap({}, &tap);
  // The file is read while hw is still alive, so each line must reach it with its call and not at
  // destruction. The line written beforehand must still come first.
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "earlier line\ngetPropertyData object=1 selector=dOut status=0\ncreateProcessTap out=100 status=0\n");
}

}  // namespace
