// Random (version 4) UUIDs from the operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid random();
  // Standard 36-character form, upper-case: 8-4-4-4-12 hexadecimal digits.
  std::string text() const;
  bool operator==(const Uuid&) const = default;
};
