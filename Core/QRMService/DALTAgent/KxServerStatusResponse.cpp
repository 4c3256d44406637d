/*
 * Decodes a traced server status response, whose body is read as a single 16-bit code, and prints
 * that code as a number without using the name maps.
 */
#include "KxServerStatusResponse.h"

#include "KxDALTReader.h"

KxServerStatusResponse::KxServerStatusResponse(const char* buffer, unsigned long size)
    : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_statusCode = r.u16();
  m_direction = kResponse;
}

KxServerStatusResponse::~KxServerStatusResponse() = default;

void KxServerStatusResponse::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nStatus Code = " + std::to_string(m_statusCode) + "\n";
}
