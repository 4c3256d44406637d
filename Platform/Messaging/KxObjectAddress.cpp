#include "KxObjectAddress.h"

#include <arpa/inet.h>

#include <ostream>
#include <tuple>

#include "KxCommStream.h"

uint32_t KxObjectAddress::GetIpAddress(bool inNetworkOrder) const { return inNetworkOrder ? htonl(m_ip) : m_ip; }

bool KxObjectAddress::operator<(const KxObjectAddress& o) const {
  return std::tie(m_ip, m_port, m_id) < std::tie(o.m_ip, o.m_port, o.m_id);
}

std::string KxObjectAddress::ToString() const {
  return std::to_string(m_ip >> 24) + "." + std::to_string((m_ip >> 16) & 0xFF) + "." +
         std::to_string((m_ip >> 8) & 0xFF) + "." + std::to_string(m_ip & 0xFF) + ":" + std::to_string(m_port) +
         "/" + std::to_string(m_id);
}

std::ostream& operator<<(std::ostream& os, const KxObjectAddress& a) { return os << a.ToString(); }

KxCommStream& operator<<(KxCommStream& s, const KxObjectAddress_wt& a) { return s << a.ip << a.port << a.id; }
KxCommStream& operator>>(KxCommStream& s, KxObjectAddress_wt& a) { return s >> a.ip >> a.port >> a.id; }
uint32_t GetSize(const KxObjectAddress_wt&) { return 10; }
