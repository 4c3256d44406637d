#include "KxDALTHeader.h"

#include <string>

#include "KxApplication.h"
#include "KxBStream.h"
#include "KxException.h"

namespace {

void Report(const std::string& text, int line) {
  if (KxApplication* app = KxApplication::Itself()) app->Trace(text, __FILE__, line);
}

bool AcceptedVersion(std::uint16_t version) {
  switch (version) {
    case 0x0001:
    case 0x0200:
    case 0x0400:
    case 0x0401:
    case 0x0420:
    case 0x0430:
    case 0x0440:
      return true;
    default:
      return false;
  }
}

}  // namespace

KxDALTHeader::KxDALTHeader() = default;

KxDALTHeader::~KxDALTHeader() = default;

KxDALTHeader::DALT_STATUS KxDALTHeader::readRequestHeader(KxBStream& stream, unsigned short requestLength) {
  m_version = 0;
  m_command = REQUEST_NONE;
  m_id = 0;
  if (requestLength < s_headerLength) return INVALID_REQUEST_HEADER;
  m_requestBodyLength = static_cast<std::uint16_t>(requestLength - s_headerLength);
  try {
    stream >> m_version;
    if (!AcceptedVersion(m_version)) return API_BAD_VERSION;
    std::uint16_t command;
    std::uint16_t flags;
    stream >> command >> flags >> m_id;
    m_command = static_cast<DALT_REQUEST_TYPE>(command);
  } catch (const KxStreamException&) {
    Report("KxDALTHeader::readRequestHeader: exception reading header.", __LINE__);
    throw;
  } catch (...) {
    Report("KxDALTHeader::readRequestHeader: unknown exception reading header", __LINE__);
    throw;
  }
  return DALT_NO_ERROR;
}

void KxDALTHeader::writeResponseHeader(KxBStream& stream, DALT_STATUS status, unsigned short bodyLength) {
  if (status != DALT_NO_ERROR) {
    Report("KxDALTHeader::writeResponseHeader: entered with bad status = " + std::to_string(status), __LINE__);
  }
  stream << static_cast<std::uint16_t>(bodyLength + s_headerLength) << m_version;
  if (status == DALT_NO_ERROR) {
    stream << static_cast<std::uint16_t>(m_command) << std::uint16_t{0} << m_id;
    return;
  }
  if (m_version < s_paddingVersion) {
    stream << static_cast<std::uint16_t>(m_command) << std::uint16_t{0} << m_id;
  } else {
    stream << static_cast<std::uint16_t>(status) << std::uint16_t{1} << m_id;
  }
  stream.Flush();
}
