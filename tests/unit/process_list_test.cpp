// parseProcessList: the value of --exclude-pid and --include-pid, and how startup tells an
// option without its value from an absent one.
#include "app/process_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"

namespace {

using Ids = std::vector<int32_t>;

struct ListCase {
  const char* name;
  // A std::string rather than a C string, so that the row with an embedded NUL keeps its full
  // length.
  std::string text;
  std::optional<Ids> ids;  // nothing: refused
};
// GoogleTest finds this through the argument's namespace and prints the row's name in place of its
// raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// One bad item refuses the whole list: 3,0,4 gives nothing, not 3 and 4. The value is what is
// limited, not the number of digits, so long runs of leading zeros pass. 2147483647 is the largest
// int32_t; the 23-digit row exceeds 64 bits too, so overflow has to be noticed rather than
// wrapped. A plus sign is refused here although parseNumber() takes one.
const ListCase kCases[] = {
    {"one", "4242", Ids{4242}},
    {"several in their order", "30,7,1200", Ids{30, 7, 1200}},
    {"repeats kept", "5,5", Ids{5, 5}},
    {"one is the smallest", "1", Ids{1}},
    {"largest pid_t", "2147483647", Ids{2147483647}},
    {"leading zeros", "007,0000000000000000000012", Ids{7, 12}},
    {"empty", "", std::nullopt},
    {"letters", "abc", std::nullopt},
    {"digits then letters", "12abc", std::nullopt},
    {"negative item", "12,-3", std::nullopt},
    {"plus sign", "+5", std::nullopt},
    {"doubled comma", "1,,2", std::nullopt},
    {"leading comma", ",1", std::nullopt},
    {"trailing comma", "1,", std::nullopt},
    {"only a comma", ",", std::nullopt},
    {"zero", "0", std::nullopt},
    {"zero among others", "3,0,4", std::nullopt},
    {"zeros only", "000", std::nullopt},
    {"one past the largest pid_t", "2147483648", std::nullopt},
    {"far past the largest pid_t", "99999999999999999999999", std::nullopt},
    {"space after a comma", "1, 2", std::nullopt},
    {"leading space", " 1", std::nullopt},
    {"trailing space", "1 ", std::nullopt},
    {"trailing newline", "1\n", std::nullopt},
    {"space separated", "1 2", std::nullopt},
    {"semicolon separated", "1;2", std::nullopt},
    {"decimal point", "1.0", std::nullopt},
    {"exponent", "1e3", std::nullopt},
    {"hexadecimal", "0x10", std::nullopt},
    {"non-ASCII digit", "\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    {"embedded NUL", std::string("1\0" "2", 3), std::nullopt},
};

class ProcessList : public testing::TestWithParam<ListCase> {};

TEST_P(ProcessList, ParsesOrRefuses) {
  const ListCase& c = GetParam();
  EXPECT_EQ(parseProcessList(c.text), c.ids);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessList, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ListCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative values
                             // other than EOF, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// An option given as the last argument has no value but is given: startup refuses it rather
// than running as if it were absent.
TEST(Given, TellsAnOptionWithoutItsValueFromAnAbsentOne) {
  // Given without a value is the pair that marks an incomplete option. --exclude-pid=12 is a
  // different word and so counts as absent. In the last row the name stands where --sample-rate
  // would take its value, yet it still counts as given.
  const struct {
    std::vector<std::string> arguments;
    bool given;
    std::optional<std::string> value;
  } cases[] = {
      {{"audio-tap"}, false, std::nullopt},
      {{"audio-tap", "--exclude-pid", "12"}, true, "12"},
      {{"audio-tap", "--exclude-pid"}, true, std::nullopt},
      {{"audio-tap", "--exclude-pid=12"}, false, std::nullopt},
      {{"audio-tap", "--sample-rate", "--exclude-pid"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    setArguments(c.arguments);
    // Both lookups search the same stored command line, so they can be compared row by row.
    EXPECT_EQ(given("--exclude-pid"), c.given) << testing::PrintToString(c.arguments);
    EXPECT_EQ(argument("--exclude-pid"), c.value) << testing::PrintToString(c.arguments);
  }
}

}  // namespace
