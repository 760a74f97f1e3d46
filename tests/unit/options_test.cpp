/*
 * Checks how command-line text becomes settings. setArguments() stores a command line that
 * argument() and firstOf() then search, so each test that looks something up stores its own first;
 * parseNumber() works on the text it is handed. The table cases chain these steps into a final
 * sample rate, and later tests take the lookups, an embedded NUL and a decimal-comma locale on
 * their own. The locale fixture changes process-wide state and puts it back afterwards.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The output rate as startup derives it from the command line.
double sampleRateFrom(const std::vector<std::string>& arguments) {
  setArguments(arguments);
  // Two fallbacks meet here: a missing value becomes the text 16000 before parsing, and text that
  // parseNumber() refuses becomes 16000.0 after it. A lone --sample-rate takes the first, 48000Hz
  // the second.
  return parseNumber(argument("--sample-rate").value_or("16000")).value_or(16000.0);
}

struct RateCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program's path
  double rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// A rate of 16000 stands for either fallback. 0x1.77p15 is 1.46484375 * 32768 = 48000. The
// leading-space rows matter because strtod skips white space by itself, so the parser has to
// refuse it separately. In the row with --assume-rate, that word is taken as the value and
// refused; the 44100 after it plays no part.
const RateCase kRateCases[] = {
    {"no arguments", {}, 16000},
    {"plain", {"--sample-rate", "48000"}, 48000},
    {"exponent", {"--sample-rate", "4.8e4"}, 48000},
    {"fraction", {"--sample-rate", "44100.5"}, 44100.5},
    {"plus sign", {"--sample-rate", "+8000"}, 8000},
    {"hex float", {"--sample-rate", "0x1.77p15"}, 48000},
    {"hex integer", {"--sample-rate", "0xBB80"}, 48000},
    {"infinity word", {"--sample-rate", "inf"}, kInf},
    {"long infinity word, any case", {"--sample-rate", "-INFINITY"}, -kInf},
    {"nan word", {"--sample-rate", "nan"}, kNaN},
    {"nan with payload", {"--sample-rate", "NaN(12)"}, kNaN},
    {"overflow kept as strtod gives it", {"--sample-rate", "1e999"}, kInf},
    {"last argument", {"--sample-rate"}, 16000},
    {"empty value", {"--sample-rate", ""}, 16000},
    {"leading space", {"--sample-rate", " 48000"}, 16000},
    {"leading tab", {"--sample-rate", "\t48000"}, 16000},
    {"leading line feed", {"--sample-rate", "\n48000"}, 16000},
    {"leading vertical tab", {"--sample-rate", "\v48000"}, 16000},
    {"leading form feed", {"--sample-rate", "\f48000"}, 16000},
    {"leading carriage return", {"--sample-rate", "\r48000"}, 16000},
    {"trailing space", {"--sample-rate", "48000 "}, 16000},
    {"unit suffix", {"--sample-rate", "48000Hz"}, 16000},
    {"decimal comma", {"--sample-rate", "48000,5"}, 16000},
    {"not a number", {"--sample-rate", "fast"}, 16000},
    {"name and value in one argument", {"--sample-rate=48000"}, 16000},
    {"first occurrence counts even when not a number", {"--sample-rate", "x", "--sample-rate", "48000"}, 16000},
    {"first occurrence counts", {"--sample-rate", "8000", "--sample-rate", "48000"}, 8000},
    {"value may look like an option", {"--sample-rate", "--assume-rate", "44100"}, 16000},
    {"other arguments ignored", {"-v", "-h", "48000", "--sample-rate", "22050", "extra"}, 22050},
    {"name must match exactly", {"--sample-rate ", "48000", "--Sample-Rate", "44100"}, 16000},
};

class SampleRateOption : public testing::TestWithParam<RateCase> {};

TEST_P(SampleRateOption, GivesTheRateStartupUses) {
  const RateCase& c = GetParam();
  // argument() also compares this first element, so it must not equal an option name used in the
  // table.
  std::vector<std::string> arguments{"/usr/local/bin/audio-tap"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const double rate = sampleRateFrom(arguments);
  // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right result; the
  // infinities compare normally.
  if (std::isnan(c.rate)) {
    EXPECT_TRUE(std::isnan(rate)) << rate;
  } else {
    EXPECT_EQ(rate, c.rate);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SampleRateOption, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names, so two row names must not differ in punctuation
                           // alone. "plain" stays as it is; "nan word" becomes nan_word.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(Argument, ReturnsTheFollowingTextUnchanged) {
  setArguments({"audio-tap", "--sample-rate", "--assume-rate", "44100"});
  EXPECT_EQ(argument("--sample-rate"), "--assume-rate");
  EXPECT_EQ(argument("--assume-rate"), "44100");
  EXPECT_EQ(argument("--missing"), std::nullopt);
  // The walk starts at the program's own path.
  setArguments({"--assume-rate", "96000"});
  EXPECT_EQ(argument("--assume-rate"), "96000");
  setArguments({"audio-tap", "--assume-rate"});
  EXPECT_EQ(argument("--assume-rate"), std::nullopt);
}

// --help and --version: the first of them on the command line decides; only the exact words
// count, and a flag counts even where an option would take it as its value.
TEST(FirstOf, FindsTheFirstFlagByExactName) {
  // Position on the command line decides, not the order of the names passed to firstOf():
  // --version before --help gives --version. Unlike argument(), firstOf() skips the first element.
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> flag;
  } cases[] = {
      {{"audio-tap"}, std::nullopt},
      {{"audio-tap", "--sample-rate", "48000"}, std::nullopt},
      {{"audio-tap", "--version"}, "--version"},
      {{"audio-tap", "--version", "--help"}, "--version"},
      {{"audio-tap", "extra", "--help", "--version"}, "--help"},
      {{"audio-tap", "--sample-rate", "--help"}, "--help"},
      {{"audio-tap", "-h", "-V", "--HELP", "--help=1", "--version ", "help"}, std::nullopt},
      {{"--help", "--sample-rate", "8000"}, std::nullopt},  // the program's own path is no flag
  };
  for (const auto& c : cases) {
    setArguments(c.arguments);
    EXPECT_EQ(firstOf({"--help", "--version"}), c.flag) << testing::PrintToString(c.arguments);
  }
}

TEST(ParseNumber, RefusesTextWithAnEmbeddedNul) {
  using namespace std::string_view_literals;
  // The literal is split so that \0 and 1 do not merge into the single escape \01. The sv suffix
  // keeps the full length of 7, where a parser stopping at the NUL would see a valid 48000.
  EXPECT_EQ(parseNumber("48000\0"sv "1"sv), std::nullopt);
  EXPECT_EQ(parseNumber("48000"sv), 48000.0);
}

// A process locale whose decimal separator is a comma must not change the parse. Such a locale
// is compiled into a temporary folder when the system has none installed.
class DecimalCommaLocale : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setlocale() call may overwrite the text returned here.
    saved_ = setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (setlocale(LC_ALL, name)) return;
    }
    folder_ = std::filesystem::temp_directory_path() / ("options-test-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", folder_.c_str(), 1);
      if (setlocale(LC_ALL, "de_DE.UTF-8")) return;
    }
    // Skipping leaves out the test body, but TearDown() still runs and removes the folder made
    // above.
    GTEST_SKIP() << "no locale with a decimal comma is available";
  }
  void TearDown() override {
    setlocale(LC_ALL, saved_.c_str());
    ::unsetenv("LOCPATH");
    // folder_ stays empty when an installed locale was found, and then there is nothing to remove.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string saved_;
  std::filesystem::path folder_;
};

TEST_F(DecimalCommaLocale, PointIsStillTheSeparator) {
  // Proves the precondition: under a decimal point strtod would stop at the comma and give 0, and
  // the checks below would pass without testing anything.
  ASSERT_EQ(strtod("0,5", nullptr), 0.5) << "the locale in force does not use a decimal comma";
  EXPECT_EQ(parseNumber("44100.5"), 44100.5);
  EXPECT_EQ(parseNumber("4.8e4"), 48000.0);
  // In this locale strtod would read the whole text as 48000.5, so the refusal shows that the
  // comma is not accepted even here.
  EXPECT_EQ(parseNumber("48000,5"), std::nullopt);
}

}  // namespace
