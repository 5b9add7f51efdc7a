// Small text helpers shared by every module.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace morvelin {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` without white space at both ends.
inline std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Hashes text of any kind alike, so that hashed containers of strings are
// searched with a view without making a string of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A set of texts searched by view.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

inline std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it does not begin with one (a stray continuation byte, a cut sequence,
// an overlong form, a surrogate or a code point past U+10FFFF).
size_t utf8Length(std::string_view text);

// `text` fit to stay one line of a terminal, a log or a status screen:
// every control character (C0 with tab and line feed, DEL, C1) and every
// byte that is not part of valid UTF-8 is written as \xNN; everything
// else, valid UTF-8 included, is kept as it is.
std::string escapeControls(std::string_view text);

// The digits of `count` grouped by commas: "1,234,567".
std::string commas(int64_t count);

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace morvelin
