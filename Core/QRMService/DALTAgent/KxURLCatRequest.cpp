/*
 * Decodes a traced request for the category of one URL, reading the address before the URL and
 * printing both.
 */
#include "KxURLCatRequest.h"

#include "KxDALTReader.h"

KxURLCatRequest::KxURLCatRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_destAddress = r.u32();
  m_URL = r.text();
  // Computed from the text just read, keeping the low 16 bits of its size.
  m_URLLength = static_cast<std::uint16_t>(m_URL.size());
  m_direction = kRequest;
}

KxURLCatRequest::~KxURLCatRequest() = default;

void KxURLCatRequest::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nDestination Address = " + Address(m_destAddress) + "\nURL = " + Text(m_URL) + "\n";
}
