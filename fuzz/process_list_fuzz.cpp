// The value of --exclude-pid and --include-pid as parseProcessList reads it: taken exactly
// when it is comma-separated items of ASCII digits whose values lie from 1 to the largest
// pid_t (checked against a parse of its own, by other means), each id that value in its
// order, and the ids written back as a list parse to themselves.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "app/process_list.h"

namespace {

std::optional<std::vector<int32_t>> reference(std::string_view text) {
  std::vector<int32_t> ids;
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item.empty()) return std::nullopt;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (!item.empty() && item.front() == '0') item.remove_prefix(1);
    if (item.empty() || item.size() > 10) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error != std::errc() || end != item.data() + item.size()) return std::nullopt;
    if (value > uint64_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
    ids.push_back(int32_t(value));
    if (comma == std::string_view::npos) return ids;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<int32_t>> ids = parseProcessList(text);
  FUZZ_CHECK(ids == reference(text));
  if (!ids) return 0;
  FUZZ_CHECK(!ids->empty());
  std::string written;
  for (const int32_t id : *ids) {
    FUZZ_CHECK(id >= 1);
    if (!written.empty()) written += ',';
    written += std::to_string(id);
  }
  FUZZ_CHECK(parseProcessList(written) == ids);
  return 0;
}
