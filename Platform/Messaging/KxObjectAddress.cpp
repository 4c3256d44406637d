/*
 * Orders, prints and streams object addresses.
 */
#include "KxObjectAddress.h"

#include <ostream>

#include "KxCommStream.h"

bool KxObjectAddress::operator<(const KxObjectAddress& o) const {
  if (KxInetAddress::operator<(o)) return true;
  // The id decides only when neither address sorts before the other.
  if (o.KxInetAddress::operator<(*this)) return false;
  return m_id < o.m_id;
}

std::string KxObjectAddress::ToString() const { return KxInetAddress::ToString() + "/" + std::to_string(m_id); }

std::ostream& operator<<(std::ostream& os, const KxObjectAddress& a) { return os << a.ToString(); }

KxCommStream& operator<<(KxCommStream& s, const KxObjectAddress_wt& a) { return s << a.ip << a.port << a.id; }
KxCommStream& operator>>(KxCommStream& s, KxObjectAddress_wt& a) { return s >> a.ip >> a.port >> a.id; }
// Four bytes of ip, two of port and four of id, as the operators above write them.
uint32_t GetSize(const KxObjectAddress_wt&) { return 10; }
