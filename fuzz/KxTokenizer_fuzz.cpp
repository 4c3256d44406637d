// The splitter of form data, engine replies and setting lists, against a
// plain reading of its contract, with decoding on and off, into a new list
// and into lists kept from earlier calls (longer, shorter, or as long: a
// list kept for the same text again must not allocate, so its strings keep
// their storage). The first byte picks the separator, the second decoding
// and the container; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KxTokenizer.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The contract read plainly: split, decode, cut at the first NUL.
std::vector<std::string> Expected(const std::string& text, char separator, bool decode) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  std::string piece;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) {
      piece += text[i];
      continue;
    }
    std::string token;
    for (std::size_t j = 0; j < piece.size(); ++j) {
      if (!decode || piece[j] != '%') {
        token += piece[j];
        continue;
      }
      // Up to the next two characters are taken; digits count up to the
      // first other one.
      unsigned value = 0;
      std::size_t taken = 0;
      bool digits = true;
      while (taken < 2 && j + 1 + taken < piece.size()) {
        const int digit = HexValue(piece[j + 1 + taken]);
        if (digit < 0) digits = false;
        if (digits) value = value * 16 + static_cast<unsigned>(digit);
        ++taken;
      }
      token += static_cast<char>(value);
      j += taken;
    }
    tokens.push_back(token.substr(0, token.find('\0')));
    piece.clear();
  }
  return tokens;
}

template <class Container>
bool Same(const Container& tokens, const std::vector<std::string>& expected) {
  if (tokens.size() != expected.size()) return false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != expected[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char separator = static_cast<char>(data[0]);
  const bool decode = (data[1] & 1) != 0;
  const bool deque = (data[1] & 2) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string> expected = Expected(text, separator, decode);

  // Kept across inputs, as the engine reader's lists are across replies.
  static std::vector<std::string> kept;
  static std::deque<std::string> keptDeque;

  if (deque) {
    std::deque<std::string> fresh;
    KxTokenizer::Tokenize(text.begin(), text.end(), separator, fresh, decode);
    kxfuzz::Check(Same(fresh, expected), "a new list differs from the contract");
    KxTokenizer::Tokenize(text.cbegin(), text.cend(), separator, keptDeque, decode);
    kxfuzz::Check(Same(keptDeque, expected), "a kept list differs from the contract");
  } else {
    std::vector<std::string> fresh;
    KxTokenizer::Tokenize(text.begin(), text.end(), separator, fresh, decode);
    kxfuzz::Check(Same(fresh, expected), "a new list differs from the contract");
    // A list holding more and longer strings than the result.
    std::vector<std::string> longer(expected.size() + 3, std::string(8, 'x'));
    for (std::size_t i = 0; i < expected.size(); ++i) longer[i] += expected[i];
    KxTokenizer::Tokenize(text.begin(), text.end(), separator, longer, decode);
    kxfuzz::Check(Same(longer, expected), "a longer list differs from the contract");

    KxTokenizer::Tokenize(text.cbegin(), text.cend(), separator, kept, decode);
    kxfuzz::Check(Same(kept, expected), "a kept list differs from the contract");
    // The same text again: every string keeps its storage.
    std::vector<const char*> storage;
    for (const std::string& token : kept) storage.push_back(token.data());
    KxTokenizer::Tokenize(text.cbegin(), text.cend(), separator, kept, decode);
    kxfuzz::Check(Same(kept, expected), "a kept list read twice differs from the contract");
    for (std::size_t i = 0; i < kept.size(); ++i) {
      kxfuzz::Check(kept[i].data() == storage[i], "a kept list's string was allocated anew for the same text");
    }
  }
  return 0;
}
