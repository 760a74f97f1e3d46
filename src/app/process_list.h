// The value of --exclude-pid and --include-pid: comma-separated decimal process ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The ids of text in their order (repeats kept), or nothing when text is not such a list.
// Each item is one or more ASCII digits whose value is a process id: at least 1 and at most
// the largest pid_t (2147483647); leading zeros are allowed. Refused: empty text, an empty
// item (a leading, trailing or doubled comma), a sign, white space anywhere, any other
// character, 0, and values past the largest pid_t. Whether the processes exist is not asked.
std::optional<std::vector<int32_t>> parseProcessList(std::string_view text);
