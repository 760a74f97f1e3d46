// measure(): runs, warm-up, windows, deviation, the nearest standard rate and the confirmed
// rebuild, driven by an injected clock. Every time here is a multiple of 1/1024 s on top of a
// wall-clock-sized base, so differences are exact and the boundaries test the rules, not
// rounding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/globals.h"
#include "conversion/conversion.h"

namespace {

// Doubles of this size are 2^-22 apart, so a step of 1/1024, which is 2^-10, is held without
// rounding.
constexpr double kBase = 1700000000.0;
constexpr double kStep = 0.125;  // one call every 1/8 s unless a case says otherwise

struct Call {
  double t;  // seconds after kBase
  int64_t bytes;
};

// One call every kStep s from `from` to `to` inclusive, each with bytes.
std::vector<Call> calls(double from, double to, int64_t bytes, double step = kStep) {
  // Each time is computed from k instead of by repeated addition, so no error builds up. Both ends
  // count: calls(0, 0.5, n) gives five calls, at 0, 0.125, 0.25, 0.375 and 0.5.
  std::vector<Call> out;
  for (int k = 0; from + k * step <= to; ++k) out.push_back({from + k * step, bytes});
  return out;
}
// Calls at a steady real rate: rate * bytesPerFrame * kStep bytes each (whole in every case).
std::vector<Call> at(double rate, uint32_t bytesPerFrame, double from, double to) {
  // At 48000 with 4 bytes per frame a call carries 48000 * 4 * 0.125 = 24000 bytes. A frame size
  // of 0 counts as 1 here, so in that row the rate is simply bytes per second.
  const double perCall = rate * (bytesPerFrame == 0 ? 1 : bytesPerFrame) * kStep;
  // A fraction would be cut off by the cast below and the calls would run at a slightly different
  // rate than the row says. That is why 9512.5 is used with 16 bytes per frame (19025 per call)
  // and 9512.25 with 32 (38049 per call).
  EXPECT_EQ(perCall, double(int64_t(perCall))) << rate;
  return calls(from, to, int64_t(perCall));
}
// Joins two stretches of calls. The second must start later than the first ends, because the test
// sets the clock from the calls in list order.
std::vector<Call> operator+(std::vector<Call> a, const std::vector<Call>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Refuse { nothing, format, converter };

struct Window {
  double t;
  double measured;
};
struct Correction {
  double from, to, measured;
};

// A converter that converts nothing; measure() only builds and swaps them.
class NullConverter : public AudioConverter {
 public:
  NullConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to)
      : AudioConverter(std::move(from), std::move(to)) {}
  ConverterOutputStatus convert(PCMBuffer& output, std::unique_ptr<ConverterError>*, const ConverterInputBlock&) override {
    output.setFrameLength(0);
    return ConverterOutputStatus::inputRanDry;
  }
};

// One scenario: the calls to feed in and what must come of them. A refused rebuild still has an
// entry in rebuildsAt but none in corrections, and finalRate then stays at assumedRate.
struct Case {
  const char* name;
  uint32_t bytesPerFrame;
  double assumedRate;
  std::vector<Call> calls;
  std::vector<Window> windows;          // every window close, in order
  std::vector<double> rebuildsAt;       // calls that tried to rebuild the format
  std::vector<Correction> corrections;  // the "rate-corrected" events, in order
  double finalRate;
  Refuse refuse = Refuse::nothing;
};

// With calls every 1/8 s from 0, a run's first window opens at 0.625 (the call at 0.5 is
// still in the warm-up) and windows close every 3 s after it: 3.625, 6.625, 9.625, ...
const std::vector<Case>& cases() {
  // Deviation is relative to the rate in use: 53760 against 48000 is exactly 0.12 and passes,
  // while 17928 against 16000 is 0.1205 and does not. A deviating window makes its nearest
  // standard rate the candidate, and the next deviating window must name the same one to trigger a
  // rebuild. Ties go to the lower rate, so 9512.5, midway between 8000 and 11025, gives 8000. A
  // refused try clears the candidate: after the one at 6.625 the window at 9.625 starts over and
  // the next try comes at 12.625.
  static const std::vector<Case> table = {
      {"steady at the assumed rate: windows close exactly 3 s apart, nothing to correct", 4, 48000,
       at(48000, 4, 0, 7), {{3.625, 48000}, {6.625, 48000}}, {}, {}, 48000},
      {"the opening call's bytes are left out, the closing call's counted", 4, 48000,
       calls(0, 0.5, 24000) + calls(0.625, 0.625, 999999) + calls(0.75, 3.5, 24000) + calls(3.625, 3.625, 48000),
       {{3.625, (23 * 24000 + 48000) / 4.0 / 3.0}}, {}, {}, 48000},
      {"two windows at 24000 correct at the second, later windows judge against 24000", 4, 48000,
       at(24000, 4, 0, 10), {{3.625, 24000}, {6.625, 24000}, {9.625, 24000}}, {6.625}, {{48000, 24000, 24000}}, 24000},
      {"a pause of exactly 0.25 s starts a new run with its own warm-up", 4, 48000,
       at(48000, 4, 0, 2) + at(48000, 4, 2.25, 6), {{5.875, 48000}}, {}, {}, 48000},
      {"a pause just under 0.25 s keeps the run and its window", 4, 48000,
       calls(0, 2, 24000) + calls(2.2490234375, 3.7490234375, 24000),
       {{3.7490234375, 24 * 24000 / 4.0 / 3.1240234375}}, {}, {}, 48000},
      {"a deviation of exactly 0.12 does not deviate and clears the candidate", 4, 48000,
       at(24000, 4, 0, 3.625) + at(53760, 4, 3.75, 6.625) + at(24000, 4, 6.75, 12.625),
       {{3.625, 24000}, {6.625, 53760}, {9.625, 24000}, {12.625, 24000}}, {12.625}, {{48000, 24000, 24000}}, 24000},
      {"exactly 0.12 above 16000 does not deviate", 4, 16000, at(17920, 4, 0, 7),
       {{3.625, 17920}, {6.625, 17920}}, {}, {}, 16000},
      {"just over 0.12 above 16000 deviates; nearest is the rate in use, rebuilt anyway", 4, 16000,
       at(17928, 4, 0, 7), {{3.625, 17928}, {6.625, 17928}}, {6.625}, {{16000, 16000, 17928}}, 16000},
      {"a quarter above 48000 rebuilds at 48000", 4, 48000, at(60000, 4, 0, 7),
       {{3.625, 60000}, {6.625, 60000}}, {6.625}, {{48000, 48000, 60000}}, 48000},
      {"44100 then 48000 leaves 48000 the candidate; a third window confirms it", 4, 96000,
       at(44100, 4, 0, 3.625) + at(48000, 4, 3.75, 10),
       {{3.625, 44100}, {6.625, 48000}, {9.625, 48000}}, {9.625}, {{96000, 48000, 48000}}, 48000},
      {"a run break between two deviating windows still confirms", 4, 48000,
       at(24000, 4, 0, 4) + at(24000, 4, 5, 9),
       {{3.625, 24000}, {8.625, 24000}}, {8.625}, {{48000, 24000, 24000}}, 24000},
      {"44100 against 48000 is within 0.12: nothing is corrected", 4, 48000, at(44100, 4, 0, 10),
       {{3.625, 44100}, {6.625, 44100}, {9.625, 44100}}, {}, {}, 48000},
      {"halfway between 8000 and 11025 goes to 8000; .5 is reported rounded up", 16, 48000,
       at(9512.5, 16, 0, 7), {{3.625, 9512.5}, {6.625, 9512.5}}, {6.625}, {{48000, 8000, 9513}}, 8000},
      {"a fraction under one half is reported rounded down", 32, 48000, at(9512.25, 32, 0, 7),
       {{3.625, 9512.25}, {6.625, 9512.25}}, {6.625}, {{48000, 8000, 9512}}, 8000},
      {"halfway between 44100 and 48000 goes to 44100", 4, 96000, at(46050, 4, 0, 7),
       {{3.625, 46050}, {6.625, 46050}}, {6.625}, {{96000, 44100, 46050}}, 44100},
      {"halfway between 48000 and 88200 goes to 48000", 4, 48000, at(68100, 4, 0, 7),
       {{3.625, 68100}, {6.625, 68100}}, {6.625}, {{48000, 48000, 68100}}, 48000},
      {"below 8000 goes to 8000", 4, 48000, at(5000, 4, 0, 7),
       {{3.625, 5000}, {6.625, 5000}}, {6.625}, {{48000, 8000, 5000}}, 8000},
      {"above 96000 goes to 96000", 4, 48000, at(120000, 4, 0, 7),
       {{3.625, 120000}, {6.625, 120000}}, {6.625}, {{48000, 96000, 120000}}, 96000},
      {"0 bytes per frame measures bytes", 0, 48000, at(24000, 0, 0, 7),
       {{3.625, 24000}, {6.625, 24000}}, {6.625}, {{48000, 24000, 24000}}, 24000},
      {"a refused format changes nothing and the next try needs two fresh windows", 4, 48000, at(24000, 4, 0, 13),
       {{3.625, 24000}, {6.625, 24000}, {9.625, 24000}, {12.625, 24000}}, {6.625, 12.625}, {}, 48000, Refuse::format},
      {"a refused converter changes nothing either", 4, 48000, at(24000, 4, 0, 7),
       {{3.625, 24000}, {6.625, 24000}}, {6.625}, {}, 48000, Refuse::converter},
  };
  return table;
}

// Anything on standard error that is not a JSON line makes parse throw, which fails the test, so
// stray output does not go unnoticed.
std::vector<nlohmann::json> eventLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(InputRateMeasurement, TimedCalls) {
  // This test has no fixture to set the global, and make refuses an unusable target rate.
  targetSampleRate = 16000;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The ten seconds before the first call would shift the windows if timing started at
    // construction instead of at the first call.
    double now = kBase - 10;  // construction, long before the first call
    std::vector<Window> windows;
    std::vector<double> rebuildsAt;
    // Separates the formats and converters that make asks for from those of a later rebuild, so
    // that refusals and recorded times concern rebuilds alone.
    bool constructed = false;

    Conversion::Platform platform;
    platform.makeFormat = [&](const AudioStreamBasicDescription& d) -> std::shared_ptr<const AudioFormat> {
      if (constructed) {
        // Recorded before the refusal check, so a try that fails is listed too.
        rebuildsAt.push_back(now - kBase);
        if (c.refuse == Refuse::format) return nullptr;
      }
      return std::make_shared<const AudioFormat>(d, CommonFormat::pcmFloat32);
    };
    platform.makeConverter = [&](std::shared_ptr<const AudioFormat> from,
                                 std::shared_ptr<const AudioFormat> to) -> std::shared_ptr<AudioConverter> {
      if (constructed && c.refuse == Refuse::converter) return nullptr;
      return std::make_shared<NullConverter>(std::move(from), std::move(to));
    };
    // The tap's own 44100 is none of the assumed rates in the table, so using it by mistake would
    // change the results.
    AudioStreamBasicDescription tap{44100, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                    c.bytesPerFrame, 1, c.bytesPerFrame, 1, 32, 0};
    // The clock captures now by reference, so assigning to now is all it takes to move time
    // forward. Both live within one turn of the loop.
    auto conversion = Conversion::make(tap, c.assumedRate, [&] { return now; }, platform);
    ASSERT_TRUE(conversion);
    // Must come after make has returned; set earlier, the refusing rows would get no conversion to
    // test.
    constructed = true;
    // Runs inside measure, so now is still the time of the call that closed the window.
    conversion->windowObserver = [&](double measured) { windows.push_back({now - kBase, measured}); };
    // These copies keep the original objects alive. A replacement therefore cannot land at the
    // same address and pass for the old one in the pointer checks at the end.
    const auto formatBefore = conversion->inputFormat;
    const auto converterBefore = conversion->converter;

    testing::internal::CaptureStderr();
    for (const Call& call : c.calls) {
      now = kBase + call.t;
      conversion->measure(call.bytes);
    }
    const auto events = eventLines(testing::internal::GetCapturedStderr());

    // A fatal check, because the loop below indexes both lists by the same i.
    ASSERT_EQ(windows.size(), c.windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].t, c.windows[i].t) << "window " << i;
      // The times are exact, but a measured rate comes from a division, for instance by
      // 3.1240234375, so it is allowed a few units in the last place.
      EXPECT_DOUBLE_EQ(windows[i].measured, c.windows[i].measured) << "window " << i;
    }
    EXPECT_EQ(rebuildsAt, c.rebuildsAt);
    ASSERT_EQ(events.size(), c.corrections.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const nlohmann::json expected = {{"event", "rate-corrected"},
                                       {"from", c.corrections[i].from},
                                       {"to", c.corrections[i].to},
                                       {"measured", c.corrections[i].measured}};
      EXPECT_EQ(events[i], expected);
      // JSON numbers compare by value, so 48000 and 48000.0 are equal in the check above. This one
      // requires the line to carry them as floating-point numbers.
      for (const char* key : {"from", "to", "measured"}) EXPECT_TRUE(events[i][key].is_number_float()) << key;
    }
    EXPECT_EQ(conversion->inputFormat->sampleRate(), c.finalRate);
    // Format and converter have to change together; a converter left on the old format would show
    // up here.
    EXPECT_EQ(conversion->converter->inputFormat(), conversion->inputFormat);
    // An unchanged rate is not enough after a refusal: the very same objects must still be in
    // place.
    if (c.refuse != Refuse::nothing) {
      EXPECT_EQ(conversion->inputFormat, formatBefore);
      EXPECT_EQ(conversion->converter, converterBefore);
    }
  }
}

}  // namespace
