/*
 * Checks that emit writes an event to standard error as one compact JSON line, or nothing when its
 * text is not valid UTF-8, and that fail writes an "error" line and ends the process with code 2.
 * The emit tests run in this process and catch the output by pointing descriptor 2 at a pipe. The
 * fail tests run as death tests, because the call ends its process, and a matcher judges what the
 * child wrote. Both sides parse the line back to compare its content, and the emit tests also
 * check the bytes as written.
 */
#include "events/event_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/hardware/core_audio_types.h"

namespace {

using nlohmann::json;

// Runs body with standard error going into a pipe and returns what it wrote there.
std::string standardErrorOf(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Keeps the real standard error so that it can be put back. Once fds[1] is closed, descriptor 2
  // is the pipe's one write end here, and restoring it closes that end. Without this the read loop
  // below would wait forever for the end of the data.
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  // Nothing reads the pipe until body returns, so what body writes has to fit in the pipe's
  // buffer.
  body();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fds[0]);
  return text;
}

struct EmitCase {
  const char* name;
  Event event;
  json expected;                   // the object the line must hold
  std::vector<std::string> raw;    // byte sequences the line must contain as written
};
// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of a dump of its bytes.
void PrintTo(const EmitCase& c, std::ostream* os) { *os << c.name; }

// A hex escape takes in all the hex digits that follow it. The literal is split after \x1f because
// the next letter, e, is such a digit and would become part of the escape.
const std::string kAwkward = "q\"b\\s/c\x01" "n\nt\tr\r\x1f" "e\xC3\xA9 \xE2\x9C\x93";

// The four-character status is the code's bytes read as one big-endian number: "!obj" is 21 6F 62
// 6A in hex, which is 560947818. The extreme integers would lose their last digits if they passed
// through a double on the way.
const EmitCase kEmitCases[] = {
    {"stop signal", {{"event", std::string("stopped")}}, {{"event", "stopped"}}, {R"({"event":"stopped"})"}},
    {"text needing escapes",
     {{"event", std::string("error")}, {"message", kAwkward}},
     {{"event", "error"}, {"message", kAwkward}},
     {R"(q\"b\\s)", R"(\u0001)", R"(n\nt\tr\r\u001f)", "e\xC3\xA9 \xE2\x9C\x93"}},
    {"negative status", {{"event", std::string("error")}, {"status", int64_t(-50)}},
     {{"event", "error"}, {"status", -50}}, {R"("status":-50)"}},
    {"four-character status",
     {{"event", std::string("error")}, {"status", int64_t(int32_t(fourCC("!obj")))}},
     {{"event", "error"}, {"status", 560947818}}, {R"("status":560947818)"}},
    {"extreme integers",
     {{"event", std::string("x")}, {"low", std::numeric_limits<int64_t>::min()},
      {"high", std::numeric_limits<int64_t>::max()}},
     {{"event", "x"}, {"low", std::numeric_limits<int64_t>::min()}, {"high", std::numeric_limits<int64_t>::max()}},
     {R"("low":-9223372036854775808)", R"("high":9223372036854775807)"}},
    {"floats",
     {{"event", std::string("rate-corrected")}, {"from", 48000.0}, {"to", 44100.0}, {"measured", 44099.5}},
     {{"event", "rate-corrected"}, {"from", 48000.0}, {"to", 44100.0}, {"measured", 44099.5}},
     {}},
};

class EmitLine : public testing::TestWithParam<EmitCase> {};

TEST_P(EmitLine, WritesOneCompactLine) {
  const EmitCase& c = GetParam();
  const std::string text = standardErrorOf([&] { emit(c.event); });
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line feed, at the end only";
  const std::string line = text.substr(0, text.size() - 1);
  const json parsed = json::parse(line);
  EXPECT_EQ(parsed, c.expected);
  // nlohmann::json keeps object keys sorted, so this also requires the line's keys in alphabetical
  // order: "high" comes before "low" although the event lists them the other way round.
  EXPECT_EQ(line, parsed.dump()) << "compact: no added white space";
  for (const auto& piece : c.raw) EXPECT_NE(line.find(piece), std::string::npos) << piece << " in " << line;
}

INSTANTIATE_TEST_SUITE_P(Table, EmitLine, testing::ValuesIn(kEmitCases),
                         [](const testing::TestParamInfo<EmitCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in a parameter
                           // name, so "four-character status" becomes "four_character_status".
                           // Names must stay distinct after this replacement.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

TEST(Emit, DropsAnEventThatIsNotValidText) {
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong form
  // of the slash, and an encoded surrogate.
  for (const std::string bad : {"\xFF", "abc\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    EXPECT_EQ(standardErrorOf([&] { emit({{"event", std::string("error")}, {"message", bad}}); }), "") << bad;
  }
  // The next event is written as usual.
  EXPECT_EQ(standardErrorOf([] { emit({{"event", std::string("stopped")}}); }), "{\"event\":\"stopped\"}\n");
}

// Parses with exceptions off, so malformed text gives a discarded value that compares unequal and
// the function returns false instead of throwing. Comparing parsed objects ignores key order and
// spacing.
bool isErrorLine(const std::string& text, const std::string& message, int64_t status) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return false;
  const json parsed = json::parse(text.substr(0, text.size() - 1), nullptr, false);
  return parsed == json{{"event", "error"}, {"message", message}, {"status", status}};
}

// Matches standard error holding exactly the one "error" line.
class ErrorLineMatcher : public testing::MatcherInterface<const std::string&> {
 public:
  ErrorLineMatcher(std::string message, int64_t status) : message_(std::move(message)), status_(status) {}
  bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
    return isErrorLine(text, message_, status_);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "one error line with message " << message_ << " and status " << status_;
  }

 private:
  std::string message_;
  int64_t status_;
};

struct FailCase {
  const char* name;
  std::function<void()> call;
  const char* message;
  int64_t status;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailDeath : public testing::TestWithParam<FailCase> {};

TEST_P(FailDeath, WritesTheErrorAndEndsWithTwo) {
  const FailCase& c = GetParam();
  // The call runs in a child process, so its exit does not end the test program. MakeMatcher takes
  // ownership of the raw matcher pointer.
  EXPECT_EXIT(c.call(), testing::ExitedWithCode(2),
              testing::MakeMatcher(new ErrorLineMatcher(c.message, c.status)));
}

// NoStatus leaves out the argument and expects a status of 0. "nope" is 6E 6F 70 65 in hex, or
// 1852797029. The lowest status is written with LL because 2147483648 does not fit in a 32-bit int
// before the minus is applied.
INSTANTIATE_TEST_SUITE_P(
    Table, FailDeath,
    testing::Values(FailCase{"NoStatus", [] { fail("Unsupported tap format"); }, "Unsupported tap format", 0},
                    FailCase{"Negative", [] { fail("Could not start capture", -10851); }, "Could not start capture",
                             -10851},
                    FailCase{"FourCharacterCode",
                             [] { fail("Could not create aggregate device", int32_t(fourCC("nope"))); },
                             "Could not create aggregate device", 1852797029},
                    FailCase{"LowestStatus",
                             [] { fail("Could not read tap format", std::numeric_limits<int32_t>::min()); },
                             "Could not read tap format", -2147483648LL},
                    FailCase{"QuoteInMessage", [] { fail("say \"no\" \xE2\x80\x94 ok", 1); },
                             "say \"no\" \xE2\x80\x94 ok", 1}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

}  // namespace
