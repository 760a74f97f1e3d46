// The single-property reads against the simulated hardware.
#include "capture/property_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hardware/sim/simulated_hardware.h"
#include "platform/hardware/status_codes.h"

namespace {

using testing::HasSubstr;

// Makes the tap and the aggregate device (ids 100 and 101) so the aggregate's reads exist.
AudioObjectID makeAggregate(SimulatedHardware& hardware) {
  // Both ids start at 0 and the checks are EXPECT, because gtest's ASSERT cannot leave a function
  // that returns a value. After a failed creation the caller gets 0, which names no object.
  AudioObjectID tap = 0, aggregate = 0;
  EXPECT_EQ(hardware.createProcessTap(TapDescription{}, &tap), 0);
  EXPECT_EQ(hardware.createAggregateDevice(AggregateDeviceDescription{}, &aggregate), 0);
  return aggregate;
}

TEST(PropertyQueries, ReadsOfTheDefaultScenario) {
  SimulatedHardware hardware(Scenario{});
  testing::internal::CaptureStderr();
  EXPECT_EQ(defaultOutputDevice(hardware), 73u);
  EXPECT_EQ(deviceUID(hardware, 73), "SimSpeakers");
  EXPECT_EQ(nominalSampleRate(hardware, 73), 48000);
  EXPECT_EQ(nominalSampleRate(hardware, 4242), 0);  // no such object
  EXPECT_EQ(aggregateInputBufferCount(hardware, makeAggregate(hardware)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the reads that give 0 report nothing
  // The four characters pack high byte first: 'u' 0x75, 'i' 0x69, 'd' 0x64, space 0x20.
  EXPECT_EQ(globalAddress(fourCC("uid ")).mSelector, 0x75696420u);
}

TEST(PropertyQueries, InputBufferCount) {
  struct Case {
    const char* name;
    uint32_t inputBuffers;
    bool failRead;
    int64_t count;
    std::vector<std::string> calls;  // the calls the count makes
  };
  const Case cases[] = {
      {"two buffers", 2, false, 2,
       {"getPropertyDataSize object=101 selector=slay status=0", "getPropertyData object=101 selector=slay status=0"}},
      {"size 0: only the size query", 0, false, 0, {"getPropertyDataSize object=101 selector=slay status=0"}},
      {"unreadable", 1, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.aggregate.inputBuffers = c.inputBuffers;
    if (c.failRead) scenario.fail[SimCall::ReadStreamConfiguration] = kAudioHardwareUnknownPropertyError;
    SimulatedHardware hardware(scenario);
    const AudioObjectID aggregate = makeAggregate(hardware);
    // makeAggregate has already put its two creation calls in the log, so the comparison below
    // starts at index 2.
    const size_t before = hardware.callLog().size();
    EXPECT_EQ(aggregateInputBufferCount(hardware, aggregate), c.count);
    // The failing case checks the count alone; its list of calls is left empty in the table and is
    // not compared.
    if (!c.failRead) {
      // One local copy supplies both iterators, so begin and end belong to the same vector.
      const auto log = hardware.callLog();
      EXPECT_EQ(std::vector<std::string>(log.begin() + long(before), log.end()), c.calls);
    }
  }
}

TEST(PropertyQueries, IndispensableReadsEndTheProcess) {
  struct Case {
    const char* name;
    Scenario scenario;
    bool uid;  // deviceUID, else defaultOutputDevice
    const char* line;
  };
  Scenario noDefault;
  // This status is the number of the text "stop", 0x73746F70, which the expected line shows in
  // decimal as 1937010544.
  noDefault.fail[SimCall::ReadDefaultOutput] = kAudioHardwareNotRunningError;
  Scenario uidFails;
  uidFails.fail[SimCall::ReadUID] = -50;
  Scenario noText;
  // Here the read itself succeeds but hands over no text, so the process must end although the
  // reported status is 0.
  noText.emptyUID = true;
  const Case cases[] = {
      {"default output", noDefault, false, R"("message":"Could not read default output device","status":1937010544)"},
      {"UID read fails", uidFails, true, R"("message":"Could not read output device UID","status":-50)"},
      {"UID read gives no text", noText, true, R"("message":"Could not read output device UID","status":0})"},
  };
  // EXPECT_EXIT runs its block in a child process; a read that returned instead of exiting would
  // miss code 2 and fail the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SimulatedHardware hardware(c.scenario);
          if (c.uid) {
            deviceUID(hardware, 73);
          } else {
            defaultOutputDevice(hardware);
          }
        },
        testing::ExitedWithCode(2), HasSubstr(c.line));
  }
}

}  // namespace
