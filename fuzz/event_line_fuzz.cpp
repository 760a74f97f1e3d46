// Event lines from arbitrary keys and values (device UIDs, messages, any number): what emit()
// writes to standard error is either nothing, for text that is not valid UTF-8, or exactly one
// line: a JSON object that parses back to the event's keys and values, ending in its only
// line feed.
//
// Input: strings as FuzzedDataProvider cuts them ("\\" then another byte ends one, "\\\\" is
// one backslash), in pairs of key and value. A value's first byte gives its kind: 's' text,
// 'n' a double and 'i' an int64 from the bytes after it (little-endian, zero-padded); any
// other value is text as a whole.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "events/event_line.h"

namespace {

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto continuation = [&](size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at < n && p[at] >= low && p[at] <= high;
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = c == 0xED ? 0x9F : 0xBF;
      if (!continuation(i + 1, low, high) || !continuation(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
      if (!continuation(i + 1, low, high) || !continuation(i + 2) || !continuation(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

template <typename T>
T fromBytes(const std::string& bytes) {
  unsigned char raw[sizeof(T)] = {};
  std::memcpy(raw, bytes.data() + 1, std::min(sizeof(T), bytes.size() - 1));
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

EventValue valueFrom(const std::string& text) {
  if (!text.empty() && text[0] == 's') return text.substr(1);
  if (!text.empty() && text[0] == 'n') return fromBytes<double>(text);
  if (!text.empty() && text[0] == 'i') return fromBytes<int64_t>(text);
  return text;
}

// What emit() writes to standard error, caught in a memory file for the length of the call.
std::string emitted(const Event& event) {
  static const int capture = memfd_create("event-line", 0);
  static const int standardError = dup(2);
  FUZZ_CHECK(capture >= 0 && standardError >= 0);
  FUZZ_CHECK(ftruncate(capture, 0) == 0 && lseek(capture, 0, SEEK_SET) == 0);
  FUZZ_CHECK(dup2(capture, 2) == 2);
  emit(event);
  FUZZ_CHECK(dup2(standardError, 2) == 2);  // back before any check can abort, so reports are seen
  std::string line(size_t(lseek(capture, 0, SEEK_CUR)), '\0');
  FUZZ_CHECK(pread(capture, line.data(), line.size(), 0) == ssize_t(line.size()));
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Event event;
  std::map<std::string, EventValue> expected;  // the last value of each key is the one kept
  while (input.remaining_bytes() > 0 && event.size() < 32) {
    std::string key = input.ConsumeRandomLengthString();
    EventValue value = valueFrom(input.ConsumeRandomLengthString());
    expected[key] = value;
    event.emplace_back(std::move(key), std::move(value));
  }
  bool allUtf8 = true;
  for (const auto& [key, value] : expected) {
    const auto* text = std::get_if<std::string>(&value);
    allUtf8 = allUtf8 && isUtf8(key) && (text == nullptr || isUtf8(*text));
  }

  const std::string line = emitted(event);
  if (line.empty()) {
    FUZZ_CHECK(!allUtf8);
    return 0;
  }
  FUZZ_CHECK(allUtf8);
  FUZZ_CHECK(line.back() == '\n' && line.find('\n') == line.size() - 1);
  FUZZ_CHECK(line.find('\r') == std::string::npos);

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(parsed.is_object() && parsed.size() == expected.size());
  for (const auto& [key, value] : expected) {
    const auto found = parsed.find(key);
    FUZZ_CHECK(found != parsed.end());
    if (const auto* text = std::get_if<std::string>(&value)) {
      FUZZ_CHECK(found->is_string() && found->get<std::string>() == *text);
    } else if (const auto* integer = std::get_if<int64_t>(&value)) {
      FUZZ_CHECK(found->is_number_integer() && found->get<int64_t>() == *integer);
    } else {
      const double number = std::get<double>(value);
      // JSON has no infinity or NaN: those are written as null.
      if (std::isfinite(number)) {
        FUZZ_CHECK(found->is_number() && found->get<double>() == number);
      } else {
        FUZZ_CHECK(found->is_null());
      }
    }
  }
  return 0;
}
