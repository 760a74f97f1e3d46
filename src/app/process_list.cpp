/*
 * Turns a comma-separated list into process ids in one pass from left to right, giving up the
 * whole list at the first bad item.
 */
#include "app/process_list.h"

#include <limits>
#include <sys/types.h>

static_assert(sizeof(pid_t) == sizeof(int32_t), "process ids are carried as int32_t");

std::optional<std::vector<int32_t>> parseProcessList(std::string_view text) {
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
  std::vector<int32_t> ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A trailing comma ends here too: for "42," start becomes 3, the length of the text, which
    // substr still accepts, and the item is empty.
    if (item.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > kLargest) return std::nullopt;  // checked at every digit, so it never overflows
    }
    if (value == 0) return std::nullopt;
    ids.push_back(int32_t(value));
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}
