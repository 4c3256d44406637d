/*
 * Decodes a traced HTTP lookup request, with the base class reading the head and printing the
 * addresses, and shows the URL and user name.
 */
#include "KxHttpLookupRequest.h"

#include "KxDALTReader.h"

KxHttpLookupRequest::KxHttpLookupRequest(const char* buffer, unsigned long size)
    : KxDALTHttpRequest(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  // Must run first, as the user name follows the head in the same reader.
  ReadHead(r);
  m_username = r.text();
  m_httpHeaders = r.text();
  m_direction = kRequest;
}

KxHttpLookupRequest::~KxHttpLookupRequest() = default;

void KxHttpLookupRequest::presentBody(std::string& text, NameMap&, NameMap&) const {
  PresentAddresses(text);
  text += "URL = " + Text(m_url) + "\n";
  text += "User Name = " + Text(m_username) + "\n";
}
