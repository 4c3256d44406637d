/*
 * Turns a policy broker view into in-memory maps of protocol groups and protocols, then answers id
 * and name queries from them. Load fills the maps, the assignment operator carries a filled
 * catalogue into another object, and the getters only read. The category and name lookups record a
 * miss in a counter and return an empty or -1 result instead of throwing. PrintSelf and
 * HandleInspection report the table sizes and those counters.
 */
#include "KxProtocolMgtDefn.h"

#include <ostream>

#include "IProtocolSet.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxUTF8String.h"
#include <cwctype>
#include "MakeKxWString.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {
const char* const kProtocolMgtDefnInspectName = "FilteringService.Policies.ProtocolMgtDefn";

// Compares character by character through towlower, so the result for letters outside ASCII
// follows the current C locale. `b` must be a null-terminated string.
bool SameNoCase(const KxWString& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  // Both strings must end together, which keeps HTTP and HTTPS apart: "HTTPS" against L"HTTP"
  // leaves the loop at i = 4 while a.size() is 5, so the answer is false.
  return i == a.size() && !b[i];
}
}  // namespace

// Const so that the const getters can call it. The const_cast is well defined because the counters
// are mutable members, not const objects. Count and id are two separate relaxed atomics, so a
// report taken during a failure may pair a new count with an older id.
void KxProtocolMgtDefn::Counter::Fail(KxInt16 id) const {
  auto* self = const_cast<Counter*>(this);
  self->count.fetch_add(1, std::memory_order_relaxed);
  // Widening through int32 first keeps the sign: id -1 is stored as 4294967295, not 65535, and
  // PrintSelf prints it in that unsigned form.
  self->last.store(static_cast<std::uint32_t>(static_cast<std::int32_t>(id)), std::memory_order_relaxed);
}

// Atomics cannot be copy-assigned, so the values are loaded and stored one at a time; the pair is
// not copied as a unit.
void KxProtocolMgtDefn::Counter::CopyFrom(const Counter& o) {
  count.store(o.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  last.store(o.last.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

KxProtocolMgtDefn::KxProtocolMgtDefn() {
  kstr::diag::KxDiagManager::AddInspectable(kProtocolMgtDefnInspectName, this);
  m_pMyPortHostLookup = KxPortHostLkupRef_t(new KxPortHostLkup(*this));
}

// The pointer goes along with the name because the name alone does not tell two live catalogues
// apart, such as the one being loaded and the long-lived one.
KxProtocolMgtDefn::~KxProtocolMgtDefn() { kstr::diag::KxDiagManager::RemoveInspectable(kProtocolMgtDefnInspectName, this); }

// Written by hand because the atomics in the counters rule out a generated one. A new data member
// must be added here too, or it keeps its old value after a reload is copied in.
KxProtocolMgtDefn& KxProtocolMgtDefn::operator=(const KxProtocolMgtDefn& o) {
  if (this == &o) return *this;
  m_myProtoMgtMap = o.m_myProtoMgtMap;
  m_myProtoCatID2Name = o.m_myProtoCatID2Name;
  m_myProtoID2Name = o.m_myProtoID2Name;
  m_pMyPortHostLookup = o.m_pMyPortHostLookup;
  m_ftpProtocolId = o.m_ftpProtocolId;
  m_gopherProtocolId = o.m_gopherProtocolId;
  m_httpProtocolId = o.m_httpProtocolId;
  m_httpsProtocolId = o.m_httpsProtocolId;
  m_getPortsInProtoErr.CopyFrom(o.m_getPortsInProtoErr);
  m_getHostsInProtoErr.CopyFrom(o.m_getHostsInProtoErr);
  m_getProtocolsInCatErr.CopyFrom(o.m_getProtocolsInCatErr);
  m_getCategoryForProtocolErr.CopyFrom(o.m_getCategoryForProtocolErr);
  m_getProtocolNameErr.CopyFrom(o.m_getProtocolNameErr);
  m_getProtocolCategoryNameErr.CopyFrom(o.m_getProtocolCategoryNameErr);
  return *this;
}

// An exception midway leaves the tables partly filled, so a catalogue that readers can see must
// not be the target.
void KxProtocolMgtDefn::Load(const kstr::refcnt_ptr<const IView>& view) {
  // An id stays 0 when the view holds no grouped protocol of that name.
  m_ftpProtocolId = m_gopherProtocolId = m_httpProtocolId = m_httpsProtocolId = 0;
  m_myProtoMgtMap.clear();
  for (auto it = view->GetAllObjects<IProtocolGroup>()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<IProtocolGroup> group = it.Current();
    // emplace keeps the first name if a group id turns up twice. Groups without protocols get a
    // name here but no entry in m_myProtoMgtMap.
    m_myProtoCatID2Name.emplace(group->GetGroupId(), MakeKxWString(group->GetName()));
  }
  for (auto it = view->GetAllObjects<IProtocol>()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<IProtocol> protocol = it.Current();
    kstr::refcnt_ptr<IProtocolGroup> group = protocol->GetGroup();
    // The skip comes before the name and the four special ids are recorded, so such a protocol is
    // unknown to GetProtocolName as well.
    if (!group) continue;  // a protocol outside every group has no place in the catalogue
    const KxInt16 id = protocol->GetProtocolId();
    const KxWString name = MakeKxWString(protocol->GetName());
    m_myProtoID2Name.emplace(id, name);
    // These four tests are independent and run for each grouped protocol; if two share a name, the
    // later one in the iteration sets the id.
    if (SameNoCase(name, L"FTP")) m_ftpProtocolId = id;
    if (SameNoCase(name, L"Gopher")) m_gopherProtocolId = id;
    if (SameNoCase(name, L"HTTP")) m_httpProtocolId = id;
    if (SameNoCase(name, L"HTTPS")) m_httpsProtocolId = id;
    // The first protocol of a group creates the group's entry, so Load never leaves an empty list
    // in the map.
    m_myProtoMgtMap[group->GetGroupId()].push_back(id);
  }
}

void KxProtocolMgtDefn::GetPortsInProto(std::vector<unsigned short>& ports, short) const { ports.clear(); }

void KxProtocolMgtDefn::GetHostsInProto(std::vector<KxInetAddress>& hosts, short) const { hosts.clear(); }

// The order is ascending category id, and within a category the order in which Load met the
// protocols.
void KxProtocolMgtDefn::GetProtocolsAll(std::vector<short>& protocols) const {
  protocols.clear();
  for (const auto& g : m_myProtoMgtMap) protocols.insert(protocols.end(), g.second.begin(), g.second.end());
}

// The caller's old contents are dropped first, so an unknown category yields an empty list and not
// the result of an earlier call.
void KxProtocolMgtDefn::GetProtocolsInCat(std::vector<short>& protocols, short protocolCatID) const {
  protocols.clear();
  auto it = m_myProtoMgtMap.find(protocolCatID);
  if (it != m_myProtoMgtMap.end()) protocols = it->second;
  // Tests the result rather than the iterator, so a category listed without protocols would count
  // as a failure just like an unknown one.
  if (protocols.empty()) m_getProtocolsInCatErr.Fail(protocolCatID);
}

KxWString KxProtocolMgtDefn::GetProtocolName(KxInt16 protocolId) const {
  auto it = m_myProtoID2Name.find(protocolId);
  if (it != m_myProtoID2Name.end()) return it->second;
  m_getProtocolNameErr.Fail(protocolId);
  return KxWString();
}

// Lists only categories that hold at least one protocol. A group with none is missing here
// although GetProtocolCategoryName still knows its name.
void KxProtocolMgtDefn::GetProtocolCategoriesAll(std::vector<short>& protocolCat) const {
  protocolCat.clear();
  for (const auto& g : m_myProtoMgtMap) protocolCat.push_back(g.first);
}

// Scans the lists, as there is no reverse map from protocol to category; the cost grows with the
// number of protocols. If a protocol id stood under two categories, the lower category id would
// win.
KxInt16 KxProtocolMgtDefn::GetCategoryForProtocol(KxInt16 protocolId) const {
  for (const auto& g : m_myProtoMgtMap) {
    for (KxInt16 p : g.second) {
      if (p == protocolId) return g.first;
    }
  }
  m_getCategoryForProtocolErr.Fail(protocolId);
  // Callers must test for -1 before using the result as a category id.
  return -1;
}

KxWString KxProtocolMgtDefn::GetProtocolCategoryName(KxInt16 protocolCatId) const {
  auto it = m_myProtoCatID2Name.find(protocolCatId);
  if (it != m_myProtoCatID2Name.end()) return it->second;
  m_getProtocolCategoryNameErr.Fail(protocolCatId);
  return KxWString();
}

// The level picks the parts: the catalogue appears at eDetails only, the error counters at
// eDetails and eErrors, and the closing line for levels from eGeneral to eDetails.
void KxProtocolMgtDefn::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Mgt Template Defn", level);
  os << "\r\n";
  if (level == eDetails) {
    os << "Protocol Definition: \n Number of Protocol Categories: " << m_myProtoMgtMap.size() << "\n";
    for (const auto& g : m_myProtoMgtMap) {
      // Looks in the name map directly instead of calling GetProtocolCategoryName, so that
      // printing does not raise the failure counters it is about to show. The protocol names below
      // are found in the same way.
      auto name = m_myProtoCatID2Name.find(g.first);
      os << "  Category ID: " << g.first << " , Name: "
         << (name == m_myProtoCatID2Name.end() ? std::string("BAD CAT") : makeString(name->second)) << "\n";
      os << "  Number of Protocols: " << g.second.size() << "\n";
      for (KxInt16 p : g.second) {
        auto pn = m_myProtoID2Name.find(p);
        os << "    Protocol ID: " << p << " , Name: "
           << (pn == m_myProtoID2Name.end() ? std::string() : makeString(pn->second)) << "\n";
      }
    }
    os << "\nProtocol Definition complete.\n\n";
  }
  if (level == eDetails || level == eErrors) {
    struct Row {
      const char* text;
      // Held by reference because a Counter cannot be copied; the rows do not outlive this block.
      const Counter& c;
      const char* last;
    };
    const Row rows[] = {
        {"  Failure to find protocol ID in GetPortsInProto: ", m_getPortsInProtoErr, "    Last protocol ID not found: "},
        {"  Failure to find protocol ID in GetHostsInProto: ", m_getHostsInProtoErr, "    Last protocol ID not found: "},
        {"  Failure to find category ID in GetProtocolsInCat: ", m_getProtocolsInCatErr,
         "    Last category ID not found: "},
        {"  Failure to find protocol ID in GetCategoryForProtocol: ", m_getCategoryForProtocolErr,
         "    Last protocol ID not found: "},
        {"  Failure to find protocol ID in GetProtocolName: ", m_getProtocolNameErr, "    Last protocol ID not found: "},
        {"  Failure to find category ID in GetProtocolCategoryName: ", m_getProtocolCategoryNameErr,
         "    Last category ID not found: "},
    };
    os << "Protocol request errors: \n";
    for (const Row& r : rows) {
      // Read once, so that the number printed and the test for the second line agree even if a
      // lookup fails in between.
      const std::uint32_t n = r.c.count.load(std::memory_order_relaxed);
      os << r.text << n << "\n";
      // With no failure the stored 0 would read like a real id, so the line is left out.
      if (n != 0) os << r.last << r.c.last.load(std::memory_order_relaxed) << "\n";
    }
    os << "\nProtocol request errors complete.\n";
  }
  if (level >= eGeneral && level <= eDetails) os << "Protocol Mgt complete\n";
  os << "\r\n";
}

// Reports the counts but not the last failing ids, which only PrintSelf shows. The category number
// is the size of m_myProtoMgtMap, so groups without protocols are not included.
void KxProtocolMgtDefn::HandleInspection(kstr::diag::KxInspector& inspector) {
  auto n = [](const Counter& c) { return std::to_string(c.count.load(std::memory_order_relaxed)); };
  inspector.report("numProtocolCategories", std::to_string(m_myProtoMgtMap.size()));
  inspector.report("getPortsInProtoErr", n(m_getPortsInProtoErr));
  inspector.report("getHostsInProtoErr", n(m_getHostsInProtoErr));
  inspector.report("getProtocolsInCatErr", n(m_getProtocolsInCatErr));
  inspector.report("getCategoryForProtocolErr", n(m_getCategoryForProtocolErr));
  inspector.report("getProtocolNameErr", n(m_getProtocolNameErr));
  inspector.report("getProtocolCategoryNameErr", n(m_getProtocolCategoryNameErr));
}
