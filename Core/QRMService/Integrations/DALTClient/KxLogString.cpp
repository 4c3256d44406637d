#include "KxLogString.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxLogger.h"

namespace KxLogString {

std::size_t WireLength(std::string_view text) {
  if (text.size() <= kMaxBytes) return text.size();
  std::size_t cut = kMaxBytes;
  // Back over continuation bytes to the start of the character that would
  // be split; a malformed run of them is cut where the limit falls.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kMaxBytes;
  return cut;
}

void Write(KxBStream& stream, std::string_view text) {
  const std::size_t length = WireLength(text);
  if (length < text.size()) {
    static const kstr::diag::KxLogger logger("FilteringService.LogAgent");
    DIAG_LOG(logger, kstr::diag::LV_WARN,
             "A log text of " << text.size() << " bytes is cut to " << length << " bytes");
  }
  stream << static_cast<std::uint16_t>(length);
  stream.Write(text.data(), length);
}

void Read(KxBStream& stream, std::string& text) {
  std::uint16_t count = 0;
  stream >> count;
  stream.ReadString(text, count);
}

}  // namespace KxLogString
