/*
 * Counts open connections under one mutex and decides whether another fits. admit() only reads the
 * counts; opened() and closed() change them, so a connection that was admitted counts only once
 * opened() has run. The refusing flags link the two sides: admit() sets one with the first log
 * line, and closed() clears it.
 */
#include "connection_caps.h"

namespace httpserver {

bool connection_caps::admit(const std::string& address) {
  std::string line;
  bool admitted = true;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_byAddress.find(address);
    const unsigned fromAddress = found == m_byAddress.end() ? 0 : found->second.open;
    // A non-zero limit reached means an open count of at least 1, so `found` is a real entry here.
    if (m_perAddress != 0 && fromAddress >= m_perAddress) {
      admitted = false;
      if (!found->second.refusing) {
        found->second.refusing = true;
        line = "Refusing connections from " + address + ": it holds " + std::to_string(fromAddress) +
               ", the limit for one address";
      }
    } else if (m_total != 0 && m_open >= m_total) {
      admitted = false;
      if (!m_refusingAll) {
        m_refusingAll = true;
        line = "Refusing connections (the first from " + address + "): " + std::to_string(m_open) +
               " are open, the limit in all";
      }
    }
  }
  if (!line.empty() && m_log) m_log(line);
  return admitted;
}

void connection_caps::opened(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_open;
  ++m_byAddress[address].open;
}

void connection_caps::closed(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_open > 0) --m_open;
  // With a limit of 512, refusals at 512 stay quiet until a close brings the count to 511.
  if (m_open < m_total) m_refusingAll = false;
  const auto found = m_byAddress.find(address);
  if (found == m_byAddress.end()) return;
  Count& count = found->second;
  if (count.open > 0) --count.open;
  if (count.open < m_perAddress) count.refusing = false;
  if (count.open == 0) m_byAddress.erase(found);
}

unsigned connection_caps::open_connections() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_open;
}

}  // namespace httpserver
