/*
 * Decodes a traced dynamic HTTP lookup request in the constructor and prints it as labelled lines
 * in presentBody. The base class reads the head and prints the addresses, and this code adds what
 * follows the head. Both methods test the message type in the same way, so the counters are
 * printed only when they were read.
 */
#include "KxDynamicHttpLookupRequest.h"

#include "KxDALTHeader.h"
#include "KxDALTReader.h"

KxDynamicHttpLookupRequest::KxDynamicHttpLookupRequest(const char* buffer, unsigned long size)
    : KxDALTHttpRequest(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  // Advances the same reader, so it must come before the port is read.
  ReadHead(r);
  m_destPort = r.u16();
  m_username = r.text();
  m_httpHeaders = r.text();
  // The counters lie between the headers and the category count. Reading them for the other type
  // would take the count from the wrong bytes.
  if (m_messageType == KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID) {
    m_bytesSent = r.u32();
    m_bytesReceived = r.u32();
    m_duration = r.u32();
  }
  // A count of 0 leaves the list empty; one that promises more than the traced bytes hold ends in
  // a throw.
  std::uint16_t count = r.u16();
  for (std::uint16_t i = 0; i < count; ++i) m_dynamicallyGeneratedCategories.push_back(r.u16());
  m_direction = kRequest;
}

KxDynamicHttpLookupRequest::~KxDynamicHttpLookupRequest() = default;

void KxDynamicHttpLookupRequest::presentBody(std::string& text, NameMap&, NameMap&) const {
  PresentAddresses(text);
  text += "Method = " + Text(m_method) + "\n";
  text += "Version = " + Text(m_version) + "\n";
  text += "URL = " + Text(m_url) + "\n";
  text += "Destination Port = " + std::to_string(m_destPort) + "\n";
  text += "User Name = " + Text(m_username) + "\n";
  text += "HTTP Headers = " + Text(m_httpHeaders) + "\n";
  if (m_messageType == KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID) {
    text += "Bytes Sent = " + std::to_string(m_bytesSent) + "\n";
    text += "Bytes Received = " + std::to_string(m_bytesReceived) + "\n";
    text += "Duration = " + std::to_string(m_duration) + "\n";
    text += "\n";
  }
  text += "Dynamic Categories:\n";
  for (std::uint16_t category : m_dynamicallyGeneratedCategories) text += std::to_string(category) + "\n";
  text += "\n";
}
