/*
 * Matches and builds the output in one pass, with i in the pattern, pos in the text and cur in the
 * template. The part before the first star goes byte by byte; each later segment is taken at its
 * leftmost place, the last one at the text's end, so no choice is ever retried. A false return can
 * leave a partial output.
 */
#include "WildcardReplace.h"

namespace kstr {

namespace {

char WildcardLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SegmentAt(const std::string& segment, const std::string& text, std::size_t at) {
  if (at + segment.size() > text.size()) return false;
  for (std::size_t k = 0; k < segment.size(); ++k) {
    if (segment[k] != '?' && WildcardLower(segment[k]) != WildcardLower(text[at + k])) return false;
  }
  return true;
}

bool Finish(std::string& output) {
  const std::size_t nul = output.find('\0');
  if (nul != std::string::npos) output.resize(nul);
  return true;
}

}  // namespace

bool WildcardReplace(const std::string& pattern, const std::string& text, const std::string& replace,
                     std::string& output) {
  // Cleared before the inputs are read, so output must not be the same string as one of them.
  output.clear();
  if (pattern.empty() || text.empty() || replace.empty()) return false;
  std::size_t i = 0, pos = 0, cur = 0;
  // Leading part: the cursor stops at the template's first star.
  for (; i < pattern.size() && pattern[i] != '*'; ++i, ++pos) {
    if (pos >= text.size()) return false;
    const bool onStar = cur >= replace.size() || replace[cur] == '*';
    // The text's byte takes the place of one template byte, whatever that is; a '?' in the text
    // lets the template's byte through instead.
    if (pattern[i] == '?' && text[pos] != '?') {
      output += text[pos];
      if (!onStar) ++cur;
    } else {
      if (pattern[i] != '?' && WildcardLower(pattern[i]) != WildcardLower(text[pos])) return false;
      if (!onStar) output += replace[cur++];
    }
  }
  if (i == pattern.size()) {
    if (pos != text.size()) return false;
    const std::string rest = replace.substr(cur);
    if (rest.find('*') != std::string::npos) return false;
    output += rest;
    return Finish(output);
  }
  for (;;) {
    while (i < pattern.size() && pattern[i] == '*') ++i;
    // Each star run of the pattern uses up one star run of the template, and fails when none is
    // left.
    const std::size_t star = replace.find('*', cur);
    if (star == std::string::npos) return false;
    output.append(replace, cur, star - cur);
    cur = star;
    while (cur < replace.size() && replace[cur] == '*') ++cur;
    if (pos == text.size()) return Finish(output);
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] != '*') ++j;
    const std::string segment = pattern.substr(i, j - i);
    const bool last = j == pattern.size();
    if (last && segment.empty()) {
      output.append(text, pos, std::string::npos);
      output.append(replace, cur, std::string::npos);
      return Finish(output);
    }
    std::size_t at = pos;
    if (last) {
      // Keeps the last segment off text already matched: "ab*bc" on "abc" has one byte left for
      // two.
      if (text.size() - pos < segment.size()) return false;
      at = text.size() - segment.size();
      if (!SegmentAt(segment, text, at)) return false;
    } else {
      while (at < text.size() && !SegmentAt(segment, text, at)) ++at;
      if (at >= text.size()) return false;
    }
    output.append(text, pos, at - pos);
    for (std::size_t k = 0; k < segment.size(); ++k) {
      const char byte = text[at + k];
      if (segment[k] == '?' && byte != '?') {
        output += byte;
        if (cur < replace.size()) ++cur;
      } else if (cur < replace.size()) {
        output += replace[cur++];
      }
    }
    pos = at + segment.size();
    if (last) {
      const std::string rest = replace.substr(cur);
      if (rest.find('*') != std::string::npos) return false;
      output += rest;
      return Finish(output);
    }
    i = j;
  }
}

}  // namespace kstr
