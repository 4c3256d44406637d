/*
 * Decodes a traced category description request: the constructor takes the category number that
 * follows the 12-byte header, and presentBody prints it later.
 */
#include "KxCatDescRequest.h"

#include "KxDALTReader.h"

KxCatDescRequest::KxCatDescRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_catNum = r.u16();
  m_direction = kRequest;
}

KxCatDescRequest::~KxCatDescRequest() = default;

void KxCatDescRequest::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nCategory Number = " + std::to_string(m_catNum) + "\n";
}
