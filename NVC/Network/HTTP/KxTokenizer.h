#ifndef KXTOKENIZER_H
#define KXTOKENIZER_H

#include <cstddef>

// Splits a character range at a separator.
class KxTokenizer {
 public:
  // Clears `tokens`, then appends one string per token of [first, last):
  // two separators in a row give an empty token, a trailing separator an
  // empty last token, an empty range no token at all. With `decode`, each '%'
  // takes up to the next two characters, reads hexadecimal digits from them
  // up to the first other character and stands for that byte (0 when none).
  // Every token ends at its first NUL byte.
  template <class Iterator, class Char, class Container>
  static void Tokenize(Iterator first, Iterator last, Char separator, Container& tokens, bool decode) {
    typedef typename Container::value_type Token;
    tokens.clear();
    if (first == last) return;
    Token token;
    token.reserve(2048);
    for (Iterator it = first; it != last; ++it) {
      if (*it == separator) {
        tokens.push_back(Finish(token, decode));
        token.clear();
      } else {
        token.push_back(*it);
      }
    }
    tokens.push_back(Finish(token, decode));
  }

 private:
  template <class Token>
  static Token Finish(const Token& token, bool decode) {
    Token out;
    if (!decode) {
      out = token;
    } else {
      out.reserve(token.size());
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '%') {
          out.push_back(token[i]);
          continue;
        }
        unsigned value = 0;
        size_t j = i + 1;
        for (; j < token.size() && j <= i + 2; ++j) {
          const int digit = HexDigit(token[j]);
          if (digit < 0) break;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<typename Token::value_type>(value));
        i = (i + 2 < token.size()) ? i + 2 : token.size() - 1;
      }
    }
    const size_t nul = out.find(typename Token::value_type(0));
    if (nul != Token::npos) out.resize(nul);
    return out;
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
