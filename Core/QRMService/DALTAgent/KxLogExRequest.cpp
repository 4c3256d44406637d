/*
 * Decodes a traced extended log request. The constructor reads the fixed-size fields and leaves
 * the rest to the base class's ReadTail; presentBody follows the same split, ending with
 * PresentTail.
 */
#include "KxLogExRequest.h"

#include "KxDALTReader.h"

KxLogExRequest::KxLogExRequest(const char* buffer, unsigned long size) : KxDALTLogRequest(buffer, size) {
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
  // Goes on from where the reader stands, so every fixed field, the reserved one included, has to
  // be read before it.
  ReadTail(r);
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
  // The category line has already ended, so this leading newline leaves an empty line before the
  // port.
  text += "\nPort = " + std::to_string(m_port) + "\n";
  text += "Protocol ID = " + std::to_string(m_protocolID) + "\n";
  text += "Transport Type = " + std::to_string(m_transportType) + "\n";
  PresentTail(text);
}
