// The command line: option lookup and the whole-text number parse.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The argument vector, element 0 the program's path. Set once at startup.
void setArguments(std::vector<std::string> arguments);

// The argument after the first occurrence of name, or nothing.
std::optional<std::string> argument(std::string_view name);

// Whether name occurs at all, with a value after it or as the last argument; the same walk as
// argument(), so that an option without its value can be told from an absent one.
bool given(std::string_view name);

// The first argument that is one of names, or nothing. Used for the flags that take no value
// (--help, --version): whichever comes first wins.
std::optional<std::string> firstOf(std::initializer_list<std::string_view> names);

// strtod under the C locale over the whole text; nothing for empty text, leading white
// space or any character left over.
std::optional<double> parseNumber(std::string_view text);
