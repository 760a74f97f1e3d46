// The command line as startup reads it, from argument vectors made by splitting the input on
// NUL bytes (element 0 the program's path). argument() gives the element after the first
// exact match; parseNumber() agrees with a locale-free decimal parse wherever that parse takes
// the whole text, refuses text with leading white space or an embedded NUL, and a parsed
// rate makes an output format exactly when it is a servable rate.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "app/options.h"
#include "platform/formats/audio_format.h"

namespace {

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = input.find('\0', start);
    parts.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

void checkNumber(std::string_view text) {
  const std::optional<double> parsed = parseNumber(text);
  if (text.empty() || text.find('\0') != std::string_view::npos) FUZZ_CHECK(!parsed);
  const char first = text.empty() ? 'x' : text.front();
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r') {
    FUZZ_CHECK(!parsed);
  }

  // Decimal text that from_chars takes whole (it knows no locale, no "0x", no leading '+').
  double reference = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), reference);
  if (error == std::errc() && end == text.data() + text.size()) {
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(std::isnan(reference) ? std::isnan(*parsed) : *parsed == reference);
  }

  if (parsed) {
    const auto format = AudioFormat::make(CommonFormat::pcmInt16, *parsed, 1, true);
    FUZZ_CHECK((format != nullptr) == AudioFormat::isServableRate(*parsed));
    if (format) FUZZ_CHECK(format->sampleRate() == *parsed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = split(std::string_view(reinterpret_cast<const char*>(data), size));
  setArguments(arguments);

  for (const char* name : {"--sample-rate", "--assume-rate"}) {
    const std::optional<std::string> value = argument(name);
    size_t i = 0;
    while (i < arguments.size() && arguments[i] != name) ++i;
    if (i + 1 < arguments.size()) {
      FUZZ_CHECK(value == arguments[i + 1]);
    } else {
      FUZZ_CHECK(!value);
    }
    if (value) checkNumber(*value);
  }
  // Every element, as a value could be any of them.
  for (const std::string& text : arguments) checkNumber(text);
  return 0;
}
