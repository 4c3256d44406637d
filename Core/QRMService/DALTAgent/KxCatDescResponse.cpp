/*
 * Decodes a traced category description reply: the constructor reads the number, then the text, in
 * wire order, and presentBody prints both.
 */
#include "KxCatDescResponse.h"

#include "KxDALTReader.h"

KxCatDescResponse::KxCatDescResponse(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_catNum = r.u16();
  m_catDescription = r.text();
  // Derived from the decoded text, not read from the message.
  m_descLength = static_cast<std::uint16_t>(m_catDescription.size());
  m_direction = kResponse;
}

KxCatDescResponse::~KxCatDescResponse() = default;

void KxCatDescResponse::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nCategory Number = " + std::to_string(m_catNum) + "\n";
  text += "Description = " + Text(m_catDescription);
}
