#include "KxHttpLookupRequest.h"

#include "KxDALTReader.h"

KxHttpLookupRequest::KxHttpLookupRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_reserved = r.u32();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_siteID = r.u32();
  m_method = r.text();
  m_version = r.text();
  m_url = r.text();
  m_username = r.text();
  m_httpHeaders = r.text();
  m_direction = kRequest;
}

KxHttpLookupRequest::~KxHttpLookupRequest() = default;

void KxHttpLookupRequest::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nSource Address = " + Address(m_sourceAddress) + "\n";
  text += "Destination Address = " + Address(m_destAddress) + "\n";
  text += "URL = " + Text(m_url) + "\n";
  text += "User Name = " + Text(m_username) + "\n";
}
