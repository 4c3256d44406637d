/*
 * Turns a destination port or host into the id of the protocol that lists it. The constructor
 * copies the protocol ids into a vector and walks it once, entering each protocol's ports and
 * hosts with the protocol's position in that vector. A query therefore takes two steps, key to
 * position and position to id. The listing and the inspection print the same two texts, so a
 * port's index can be matched by eye to its protocol id.
 */
#include "KxPortHostLkup.h"

#include <ostream>
#include <sstream>

#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxProtocolMgtDefn.h"

namespace {
const char* const kPortHostLkupInspectName = "FilteringService.Policies.PortHostLkup";

// Enters each key with `position` until one is already owned.
template <class Map, class Key>
void EnterUntilTaken(Map& map, const std::vector<Key>& keys, std::uint32_t position) {
  // emplace leaves an existing entry alone, so the earlier position keeps its key, and the rest of
  // the list is not entered. With {80} at position 0 and {80, 443} at position 1, port 80 stays
  // with 0 and 443 gets no entry.
  for (const Key& key : keys) {
    if (!map.emplace(key, position).second) break;
  }
}
}  // namespace

KxPortHostLkup::KxPortHostLkup(const KxProtocolMgtDefn& definitions) {
  kstr::diag::KxDiagManager::AddInspectable(kPortHostLkupInspectName, this);
  // Only saves reallocations; more than 100 protocols still fit.
  m_myProtocolNames.reserve(100);
  definitions.GetProtocolsAll(m_myProtocolNames);
  std::vector<unsigned short> ports;
  std::vector<KxInetAddress> hosts;
  for (std::uint32_t i = 0; i < m_myProtocolNames.size(); ++i) {
    definitions.GetPortsInProto(ports, m_myProtocolNames[i]);
    EnterUntilTaken(m_myPortToProtocolMap, ports, i);
    definitions.GetHostsInProto(hosts, m_myProtocolNames[i]);
    EnterUntilTaken(m_myHostToProtocolMap, hosts, i);
  }
}

KxPortHostLkup::~KxPortHostLkup() { kstr::diag::KxDiagManager::RemoveInspectable(kPortHostLkupInspectName, this); }

KxInt16 KxPortHostLkup::GetProtocolFromPort(std::uint16_t port) const {
  auto it = m_myPortToProtocolMap.find(port);
  // The stored position is always a valid index, because neither the vector nor the map changes
  // after construction.
  return it == m_myPortToProtocolMap.end() ? 0 : m_myProtocolNames[it->second];
}

KxInt16 KxPortHostLkup::GetProtocolFromHost(const KxInetAddress& destination) const {
  auto it = m_myHostToProtocolMap.find(destination);
  return it == m_myHostToProtocolMap.end() ? 0 : m_myProtocolNames[it->second];
}

std::string KxPortHostLkup::ProtocolNamesText() const {
  std::ostringstream os;
  for (std::size_t i = 0; i < m_myProtocolNames.size(); ++i) {
    os << "  index = " << i << ",\t\t protocolID = " << m_myProtocolNames[i] << "\n";
  }
  return os.str();
}

std::string KxPortHostLkup::PortMapText() const {
  std::ostringstream os;
  // The map is ordered, so ports are listed in ascending order.
  for (const auto& e : m_myPortToProtocolMap) os << "  Port = " << e.first << ",\t\t" << " index = " << e.second << "\n";
  return os.str();
}

void KxPortHostLkup::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Host/Port Lookup", level);
  os << "\r\n";
  if (level == eDetails) os << "Lookaside buffers:\n" << ProtocolNamesText() << "Port map :\n" << PortMapText();
  os << "Protocol Host/Port Lookup complete\n";
}

void KxPortHostLkup::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("protocolNamesSize", std::to_string(m_myProtocolNames.size()));
  inspector.reportMultiLineValue("protocolNames", ProtocolNamesText());
  inspector.report("portMapSize", std::to_string(m_myPortToProtocolMap.size()));
  inspector.reportMultiLineValue("portMap", PortMapText());
}
