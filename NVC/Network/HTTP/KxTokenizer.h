#ifndef KXTOKENIZER_H
#define KXTOKENIZER_H

#include <cstddef>

// Splits a character range at a separator.
class KxTokenizer {
 public:
  // Replaces what `tokens` holds with one string per token of [first, last):
  // two separators in a row give an empty token, a trailing separator an
  // empty last token, an empty range no token at all. With `decode`, each '%'
  // takes up to the next two characters, reads hexadecimal digits from them
  // up to the first other character and stands for that byte (0 when none).
  // Every token ends at its first NUL byte. The strings `tokens` held are
  // written over, so a list kept for the next call allocates nothing once
  // its strings are as long.
  template <class Iterator, class Char, class Container>
  static void Tokenize(Iterator first, Iterator last, Char separator, Container& tokens, bool decode) {
    size_t used = 0;
    if (first != last) {
      Iterator begin = first;
      for (Iterator it = first;; ++it) {
        if (it != last && *it != separator) continue;
        if (used == tokens.size()) tokens.emplace_back();
        auto& token = tokens[used++];
        token.assign(begin, it);
        Finish(token, decode);
        if (it == last) break;
        begin = it;
        ++begin;
      }
    }
    tokens.resize(used);
  }

 private:
  // Decodes `token` in place (it never grows) and cuts it at its first NUL.
  template <class Token>
  static void Finish(Token& token, bool decode) {
    typedef typename Token::value_type Unit;
    if (decode) {
      const size_t n = token.size();
      size_t out = 0;  // never past i: each unit read writes at most one
      for (size_t i = 0; i < n; ++i) {
        if (token[i] != '%') {
          token[out++] = token[i];
          continue;
        }
        unsigned value = 0;
        for (size_t j = i + 1; j < n && j <= i + 2; ++j) {
          const int digit = HexDigit(token[j]);
          if (digit < 0) break;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        token[out++] = static_cast<Unit>(value);
        i = (i + 2 < n) ? i + 2 : n - 1;
      }
      token.resize(out);
    }
    const size_t nul = token.find(Unit(0));
    if (nul != Token::npos) token.resize(nul);
  }

  template <class Char>
  static int HexDigit(Char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

#endif
