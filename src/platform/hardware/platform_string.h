// The text a property read hands back by reference (the device UID): the reader owns one
// reference and releases it. A read that yields "no text" writes nullptr.
#pragma once

#include <string>
#include <string_view>

struct PlatformString {
  std::string text;
};
using PlatformStringRef = PlatformString*;

inline PlatformStringRef platformStringCreate(std::string_view text) { return new PlatformString{std::string(text)}; }
inline void platformStringRelease(PlatformStringRef s) { delete s; }
