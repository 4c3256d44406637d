/*
 * Decodes and prints the leading fields that the HTTP lookup requests share. ReadHead consumes
 * them from the reader in wire order, so its statements cannot be reordered without shifting every
 * later field.
 */
#include "KxDALTHttpRequest.h"

#include "KxDALTReader.h"

KxDALTHttpRequest::KxDALTHttpRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {}

KxDALTHttpRequest::~KxDALTHttpRequest() = default;

void KxDALTHttpRequest::ReadHead(KxDALTReader& r) {
  m_reserved = r.u32();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_siteID = r.u32();
  m_method = r.text();
  m_version = r.text();
  m_url = r.text();
}

void KxDALTHttpRequest::PresentAddresses(std::string& text) const {
  text += "\nSource Address = " + Address(m_sourceAddress) + "\n";
  text += "Destination Address = " + Address(m_destAddress) + "\n";
}
