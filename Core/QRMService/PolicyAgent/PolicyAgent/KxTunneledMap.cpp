/*
 * Turns the broker's protocol criteria into two flat lists of header texts and searches them for
 * each request. Load walks the protocols of the main role, parses each criterion and lets
 * AddEntries collect the usable patterns in local lists, which are then swapped in under the write
 * lock. The two lookups take the read lock and share Find, which stops at the first match, so the
 * order of the walk decides between entries that both match. The registration with the broker
 * agent makes Load run again when protocols change.
 */
#include "KxTunneledMap.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "Criterion.h"
#include "IProtocolCriterion.h"
#include "IWebFiltering.h"
#include "KxApplication.h"
#include "KxBrokerAgent.h"
#include "KxDiagManager.h"
#include "KxRegistrationFactory.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
namespace pp = kstr::PolicyBroker::ProtocolParser;

namespace {

const char* const kTunneledMapInspectName = "FilteringService.Policies.TunneledMap";
const char* const kTunneledMapDisplayName = "Tunneled Protocols";
const unsigned kComponent = 0x14E;

// Equal lengths are checked first, so one index serves both strings. The casts matter because
// std::tolower is undefined for negative char values.
bool SameIgnoringCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The entries of one criterion's usable header patterns.
void AddEntries(const pp::Criterion& criterion, std::int32_t protocolId, std::vector<KxTunneledMap::Pattern_t>& agents,
                std::vector<KxTunneledMap::Pattern_t>& hosts, const kstr::diag::KxLogger& logger) {
  for (const kstr::refcnt_ptr<pp::Patterns>& line : criterion.GetPatterns()) {
    if (line->size() != 1) continue;  // patterns joined by "and"
    // What is left are alternatives joined by "or". Each of them alone is enough to match, so each
    // gets its own entry: `(header[0-0]=<User-Agent orA> or header[0-0]=<Host orH>)` adds one to
    // each list.
    for (const kstr::refcnt_ptr<pp::Pattern>& pattern : **line->begin()) {
      if (pattern->GetType() != pp::Pattern::HTTPHeader || pattern->IsNegated()) continue;
      if (pattern->size() < 2) continue;  // a header name without a value
      const std::string header = pattern->begin()->Unescape();
      std::vector<KxTunneledMap::Pattern_t>* list = nullptr;
      const char* what = nullptr;
      if (SameIgnoringCase(header, "user-agent") || SameIgnoringCase(header, "useragent")) {
        list = &agents;
        what = "KxTunneledMap::Load: user-agent ";
      } else if (SameIgnoringCase(header, "host")) {
        list = &hosts;
        what = "KxTunneledMap::Load: host ";
      } else {
        continue;
      }
      KxTunneledMap::Pattern_t entry;
      // The first piece was the header name and the second is the text to search for; the size
      // check above keeps this access in range. Further pieces are not used.
      entry.name = (pattern->begin() + 1)->Unescape();
      entry.protocolId = protocolId;
      // The range of the pattern gives the offsets at which the text may start: header[2-4]
      // becomes begin 2 and end 4.
      entry.begin = pattern->GetRange().First();
      entry.end = pattern->GetRange().Last();
      list->push_back(entry);
      DIAG_LOG(logger, kstr::diag::LV_DEBUG,
               what << entry.name << " protocol id " << entry.protocolId << " window " << entry.begin << " -> "
                    << entry.end);
    }
  }
}

}  // namespace

KxTunneledMap::KxTunneledMap() : m_logger("FilteringService.Policies.TunneledMap") {
  Load();
  LoadParameters();
  kstr::diag::KxDiagManager::AddInspectable(kTunneledMapInspectName, this);
  KxRegistrationFactory::getRegistrationManager(0)->Register(kTunneledMapDisplayName, this);
  // Registered last, when the lists and the setting are in place, so a reload works on a complete
  // object.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxTunneledMap::Load, kProtocolType, KxUpdateOrder::Protocols);
  }
}

KxTunneledMap::KxTunneledMap(std::vector<Pattern_t> userAgents, std::vector<Pattern_t> hosts, bool blockUserAgent)
    : m_userAgentList(std::move(userAgents)),
      m_hostList(std::move(hosts)),
      m_blockUserAgent(blockUserAgent),
      m_logger("FilteringService.Policies.TunneledMap") {
  kstr::diag::KxDiagManager::AddInspectable(kTunneledMapInspectName, this);
  KxRegistrationFactory::getRegistrationManager(0)->Register(kTunneledMapDisplayName, this);
}

// The body of a destructor runs before the members are destroyed, so the registrations of `this`
// are withdrawn while the lists and m_lock still exist.
KxTunneledMap::~KxTunneledMap() {
  kstr::diag::KxDiagManager::RemoveInspectable(kTunneledMapInspectName, this);
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxTunneledMap::Load, kProtocolType);
  }
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kTunneledMapDisplayName, this);
}

void KxTunneledMap::Load() {
  std::vector<Pattern_t> agents;
  std::vector<Pattern_t> hosts;
  {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    // Covers the walk and its error handling. The enclosing block ends before m_lock is requested.
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    try {
      kstr::refcnt_ptr<IWebFiltering> webFiltering = broker.GetWebFiltering();
      kstr::refcnt_ptr<IRole> role = GetMainRole(*webFiltering);
      if (!role) throw kstr::InvalidState("KxTunneledMap::Load", "the view has no main role");
      for (auto p = GetProtocols(*webFiltering, *role)->GetIterator(); !p.AtEnd(); p.Next()) {
        const std::int32_t id = p.Current()->GetProtocolId();
        const ProtocolCriterionCollectionPtr criteria = GetCriteria(*p.Current());  // the walk reads into it
        for (auto c = criteria->GetIterator(); !c.AtEnd(); c.Next()) {
          try {
            CriterionParsingClient client;
            kstr::refcnt_ptr<pp::Criterion> criterion = pp::Parse(c.Current()->GetCriterion(), client, false);
            AddEntries(*criterion, id, agents, hosts, m_logger);
          } catch (const pp::ParsingException& e) {
            DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Error occurred parsing protocol criterion: " << e);
          }
        }
      }
      // Reached only when the walk came to its end; skipped criteria do not prevent it.
      broker.Loaded("a tunnelled protocol load");
    } catch (const std::exception& e) {
      // The broker's outage is told through its agent's record.
      broker.HandleException(e);
      // An outage is logged at debug level and writes no event. Other errors are logged as errors
      // and also write an event, provided an application object exists.
      const bool outage = KxBrokerAgent::IsOutage(e);
      DIAG_LOG(m_logger, outage ? kstr::diag::LV_DEBUG : kstr::diag::LV_ERROR, "Error in reading protocols");
      if (!outage && KxApplication::Exists()) {
        KxApplication::Itself()->Log(0x314E000B, kComponent, __FILE__, __LINE__, -1) << std::ends;
      }
    }
  }
  {
    // Runs after a failed walk as well, so a partial list replaces the complete one. If the broker
    // fails before the first protocol, both lists become empty and lookups answer 0 until a later
    // load succeeds.
    KxSemWriteLock<KxRWMutex> write(m_lock);
    m_userAgentList.swap(agents);
    m_hostList.swap(hosts);
  }
  // The previous lists go here, outside the lock.
}

void KxTunneledMap::LoadParameters() {
  KxWString value;
  // A non-zero code leaves the flag as it was, which is false during construction.
  if (m_psProxy->GetValue(KX_PS_BLOCK_USER_AGENT, value) != 0) return;
  // The comparison is exact: "TRUE" or an empty value switches the setting off.
  m_blockUserAgent = value == L"1" || value == L"true";
}

// Searches, for each entry, the part of the text where its name may lie. With "xyz" at 2 to 4,
// wanted is 2 + 3 = 5: in "....xyz" the window is "..xyz" and matches, while in ".....xyz" it is
// "...xy" and does not. Case counts.
int KxTunneledMap::Find(const std::vector<Pattern_t>& list, const std::string& text) {
  if (text.empty()) return 0;
  for (const Pattern_t& e : list) {
    // Beyond this check the subtraction text.size() - e.begin cannot wrap.
    if (e.begin > text.size()) continue;
    // In 64 bits: a window up to offset 4294967295 must not wrap.
    const std::uint64_t wanted = static_cast<std::uint64_t>(e.end - e.begin) + e.name.size();
    // Clips the window to the text: for "any" at 0 to 4294967295, wanted is 4294967298 and the
    // whole text is searched.
    const std::uint64_t length = std::min<std::uint64_t>(wanted, text.size() - e.begin);
    if (length < e.name.size()) continue;
    // As a C-string search of the window for the name (each ends at its
    // first NUL), on views: no copy of the text per request.
    std::string_view window(text.data() + e.begin, static_cast<std::size_t>(length));
    window = window.substr(0, window.find('\0'));
    if (window.find(std::string_view(e.name.c_str())) != std::string_view::npos) return e.protocolId;
  }
  return 0;
}

int KxTunneledMap::GetProtocolIDFromUserAgent(const std::string& userAgent) const {
  // Held until Find returns, so Load cannot exchange the list during the search.
  KxSemReadLock<KxRWMutex> read(m_lock);
  return Find(m_userAgentList, userAgent);
}

int KxTunneledMap::GetProtocolIDFromHost(const std::string& host) const {
  KxSemReadLock<KxRWMutex> read(m_lock);
  return Find(m_hostList, host);
}

void KxTunneledMap::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxPrintSelf::PrintHeader(stream, "Tunneled Map", level);
  stream << "\n";
  if (level == eDetails) {
    KxSemReadLock<KxRWMutex> read(m_lock);
    stream << "User Agents\n";
    // A fixed text stands in place of the name, which keeps the patterns out of the output. The
    // tests compare it letter for letter, as they do the one in HandleInspection.
    for (const Pattern_t& e : m_userAgentList) stream << "not visable\t" << e.protocolId << "\n";
    stream << "\n\nIMHostnames\n";
    for (const Pattern_t& e : m_hostList) stream << "not visable\t" << e.protocolId << "\n";
  }
  stream << "\n" << std::endl;
}

void KxTunneledMap::HandleInspection(kstr::diag::KxInspector& inspector) {
  // One lock spans the four values, so sizes and lines describe the same load. The tests pick the
  // values by position, so their order matters.
  KxSemReadLock<KxRWMutex> read(m_lock);
  auto lines = [](const std::vector<Pattern_t>& list) {
    std::ostringstream text;
    for (const Pattern_t& e : list) text << "not visible\t" << e.protocolId << "\n";
    return text.str();
  };
  inspector.report("userAgentsSize", static_cast<unsigned long>(m_userAgentList.size()));
  inspector.reportMultiLineValue("userAgents", lines(m_userAgentList));
  inspector.report("imHostnamesSize", static_cast<unsigned long>(m_hostList.size()));
  inspector.reportMultiLineValue("imHostnames", lines(m_hostList));
}
