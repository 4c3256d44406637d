/*
 * Decodes a traced URL category response, made up of the category number and a reserved field, and
 * prints the number alone.
 */
#include "KxURLCatResponse.h"

#include "KxDALTReader.h"

KxURLCatResponse::KxURLCatResponse(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_catNumber = r.u16();
  m_reserved = r.u16();
  m_direction = kResponse;
}

KxURLCatResponse::~KxURLCatResponse() = default;

void KxURLCatResponse::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nCategory Number = " + std::to_string(m_catNumber) + "\n";
}
