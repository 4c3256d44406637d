/*
 * Finds the shared text decoder by name and does its decoding: the output is built whole, one
 * character per input byte, then written at once. The result is 1 if the stream is not good
 * afterwards, even if it had failed before.
 */
#include "KxDecodeFactory.h"

#include <ostream>

namespace {

class TextDecode : public KxDecode {
 public:
  int decode(const char* data, unsigned long size, std::ostream& out, int /*format*/) override {
    std::string text;
    text.reserve(size);
    for (unsigned long i = 0; i < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      text += (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' ? static_cast<char>(c) : '.';
    }
    out << text;
    return out.good() ? 0 : 1;
  }
};

}  // namespace

KxDecode* KxDecodeFactory::getDecode(const std::string& name) {
  static TextDecode* s_text = new TextDecode();  // handed out by pointer for the life of the process
  return name == "TEXT" ? s_text : nullptr;
}
