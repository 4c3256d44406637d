/*
 * Moves a record between a stream and raw bytes, and between raw bytes and fields. ReadSteam and
 * WriteSteam handle the frame around m_theData, while DecodeWith and EncodeWith run a kind's field
 * list over that same string. Fields changed after the last Encode are therefore not in the frame
 * that WriteSteam sends.
 */
#include "KxExtendedLog.h"

#include <algorithm>

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogger.h"
#include "KxStringDevice.h"

namespace {

const kstr::diag::KxLogger& Logger() {
  static const kstr::diag::KxLogger logger("FilteringService.LogAgent");
  return logger;
}

}  // namespace

int KxExtendedLog::ReadSteam(KxBStream& stream) {
  try {
    std::uint16_t type = 0, length = 0;
    stream >> type;
    m_dataType = static_cast<EXTENDED_DATA_TYPES>(type);
    stream >> length;
    m_theData.clear();
    // The length counts the four header bytes, so 9 means 5 bytes of data; the comparison keeps a
    // length of 2 from wrapping the subtraction.
    const std::size_t wanted = length >= 4 ? length - 4u : 0u;
    char buffer[4096];
    while (m_theData.size() < wanted) {
      const ssize_t n = stream.Read(buffer, std::min(sizeof buffer, wanted - m_theData.size()));
      if (n <= 0) return 0;
      m_theData.append(buffer, static_cast<std::size_t>(n));
    }
    return length;
  } catch (const KxStreamException&) {
    return 0;
  }
}

int KxExtendedLog::WriteSteam(KxBStream& stream) const {
  // Checked before the 16-bit cast below: 65,532 data bytes would give a length of 65,536, which
  // the cast turns into 0.
  if (m_theData.size() > kMaxData) {
    DIAG_LOG(Logger(), kstr::diag::LV_WARN,
             "Extended log record of type " << m_dataType << " with " << m_theData.size()
                                            << " data bytes is too long to frame; left out");
    return 0;
  }
  const auto length = static_cast<std::uint16_t>(m_theData.size() + 4);
  try {
    stream << static_cast<std::uint16_t>(m_dataType) << length;
    stream.Write(m_theData.data(), m_theData.size());
    stream.Flush();
    return length;
  } catch (const KxStreamException&) {
    return 0;
  }
}

void KxExtendedLog::ConvertFrom(const KxExtendedLog& source, const char* invalidText) {
  if (source.GetDataType() != m_dataType) throw invalidText;
  m_theData = source.m_theData;
}

int KxExtendedLog::DecodeWith(const std::function<void(KxBStream&)>& read) {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    read(in);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedLog::EncodeWith(const std::function<void(KxBStream&)>& write) {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  write(out);
  out.Flush();
  // Swapped in last, so an exception from `write` leaves the old data whole.
  m_theData.swap(data);
  return 1;
}
