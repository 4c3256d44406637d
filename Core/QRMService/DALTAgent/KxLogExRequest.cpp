#include "KxLogExRequest.h"

#include "KxDALTHeader.h"
#include "KxDALTReader.h"

KxLogExRequest::KxLogExRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  // Pad bytes as the server's log handler reads them (see KxLogURLRequest).
  const bool padded = m_version == KxDALTHeader::s_paddingVersion;
  KxDALTReader r(buffer, size, 12);
  m_time = r.u32();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_resultType = r.u16();
  m_lookupCode = r.u16();
  m_lookupDescCode = r.u16();
  m_catNumber = r.u16();
  m_port = r.u16();
  m_protocolID = r.u16();
  m_transportType = r.u16();
  m_reserved = r.u16();
  m_bytesSent = r.u32();
  m_bytes = r.u32();
  m_duration = r.u32();
  m_URL = r.text(padded);
  m_URLLength = static_cast<std::uint16_t>(m_URL.size());
  m_username = r.text(padded);
  m_usernameLength = static_cast<std::uint16_t>(m_username.size());
  m_keyword = r.text();
  m_keywordLength = static_cast<std::uint16_t>(m_keyword.size());
  m_direction = kRequest;
}

KxLogExRequest::~KxLogExRequest() = default;

void KxLogExRequest::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  text += "\nTime = " + std::to_string(m_time) + "\n";
  text += "Source Address = " + Address(m_sourceAddress);
  text += "\nDestination Address = " + Address(m_destAddress);
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode);
  text += "\nLookup Description = " + Name(dispMap, m_lookupDescCode);
  text += "\nCategory Number = " + std::to_string(m_catNumber) + "\n";
  text += "\nPort = " + std::to_string(m_port) + "\n";
  text += "Protocol ID = " + std::to_string(m_protocolID) + "\n";
  text += "Transport Type = " + std::to_string(m_transportType) + "\n";
  text += "Bytes Sent = " + std::to_string(m_bytesSent) + "\n";
  text += "Bytes = " + std::to_string(m_bytes) + "\n";
  text += "Duration = " + std::to_string(m_duration) + "\n";
  text += "URL = " + Text(m_URL) + "\nUsername = " + Text(m_username) + "\nKeyword = " + Text(m_keyword) + "\n";
}
