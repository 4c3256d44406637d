/*
 * Decodes a traced URL log request: the constructor reads the fixed-size fields and hands the
 * reader to the base class for the tail, and presentBody prints in the same two steps.
 */
#include "KxLogURLRequest.h"

#include "KxDALTReader.h"

KxLogURLRequest::KxLogURLRequest(const char* buffer, unsigned long size) : KxDALTLogRequest(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_time = r.u32();
  m_serviceType = r.u16();
  // Both reserved fields are read only to keep the fields after them in place; neither is printed.
  m_reserved1 = r.u16();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_lookupCode = r.u16();
  m_lookupDescCode = r.u16();
  m_catNumber = r.u16();
  m_reserved2 = r.u16();
  // Must stay after the last fixed field, because the tail starts where the reader then stands.
  ReadTail(r);
  m_direction = kRequest;
}

KxLogURLRequest::~KxLogURLRequest() = default;

void KxLogURLRequest::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  text += "\nTime = " + std::to_string(m_time) + "\n";
  text += "Service Type = " + std::to_string(m_serviceType) + "\n";
  text += "Source Address = " + Address(m_sourceAddress);
  text += "\nDestination Address = " + Address(m_destAddress);
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode);
  text += "\nLookup Description = " + Name(dispMap, m_lookupDescCode);
  text += "\nCategory Number = " + std::to_string(m_catNumber) + "\n";
  PresentTail(text);
}
