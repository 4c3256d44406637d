/*
 * Hands out one worker's message handlers by type number, creating each on first use and returning
 * the same object afterwards. createBody tries the test hook first, then the three status handlers
 * held in their own fields, then the map of lookup handlers filled through MakeLookupHandler. The
 * hook is shared by the whole process and guarded by a mutex, while the handler objects belong to
 * the one factory.
 */
#include "KxDALTBodyFactory.h"

#include <atomic>
#include <mutex>

#include "KxDALTBody.h"
#include "KxDALTHeader.h"
#include "KxDALTRemoteFilteringServerStatus.h"
#include "KxDALTServerStatus.h"
#include "KxDALTCatDesc.h"
#include "KxDALTCatList.h"
#include "KxDALTDynamicHttpLookup.h"
#include "KxDALTDynamicHttpLookupV6.h"
#include "KxDALTDynamicHttpLookupV8.h"
#include "KxDALTDynamicLogV6Ex.h"
#include "KxDALTEnhancedLog.h"
#include "KxDALTHttpLookup.h"
#include "KxDALTIpCategory.h"
#include "KxDALTLog.h"
#include "KxDALTLogEx.h"
#include "KxDALTPortLookup.h"
#include "KxDALTProtocolLog.h"
#include "KxDALTProtocolLookupV6.h"
#include "KxDALTReportSandBoxActivity.h"
#include "KxDALTServerStatusEx.h"
#include "KxDALTUrlAllCatLookupEx.h"
#include "KxDALTUrlCatLookup.h"
#include "KxDALTUrlCatLookupEx.h"
#include "KxDALTUrlCatLookupV6Ex.h"
#include "KxDALTUrlLookup.h"
#include "KxDALTUrlLookupAndLog.h"
#include "KxDALTUrlLookupAndLogCache.h"
#include "KxDALTUrlLookupCache.h"
#include "KxDALTUrlLookupOld.h"

namespace {
// Lets createBody skip the mutex when no hook is set. Relaxed order is enough because the maker
// itself is only touched under the lock.
std::atomic<bool> g_hasTestMaker{false};
std::mutex g_testMakerLock;
// A function-local static is built on first use, so the hook does not depend on the order in which
// globals are initialised. Callers must hold g_testMakerLock.
KxDALTBodyFactory::TestMaker& Maker() {
  static KxDALTBodyFactory::TestMaker maker;
  return maker;
}

// Fills the field on the first call and returns the same object from then on; the field keeps
// ownership.
template <class T>
KxDALTBody* Made(std::unique_ptr<T>& field) {
  if (!field) field = std::make_unique<T>();
  return field.get();
}
}  // namespace

KxDALTBodyFactory::KxDALTBodyFactory(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_directoryServiceProxy(proxy) {}

// Defined here because the header only forward-declares the handler types, and unique_ptr needs
// them complete to delete them.
KxDALTBodyFactory::~KxDALTBodyFactory() = default;

// Flag and maker change under one lock, so a thread that sees the flag early waits in
// FromTestMaker and then finds the new maker.
void KxDALTBodyFactory::SetTestMaker(TestMaker maker) {
  std::lock_guard<std::mutex> lock(g_testMakerLock);
  g_hasTestMaker = static_cast<bool>(maker);
  Maker() = std::move(maker);
}

KxDALTBody* KxDALTBodyFactory::FromTestMaker(int type) {
  // Handlers already made are found without the lock, since the map belongs to this factory alone.
  auto found = m_testBodies.find(type);
  if (found != m_testBodies.end()) return found->second.get();
  std::unique_ptr<KxDALTBody> body;
  {
    // Held while the maker runs, so a maker must not call SetTestMaker or it would lock the same
    // mutex twice.
    std::lock_guard<std::mutex> lock(g_testMakerLock);
    if (Maker()) body = Maker()(type);
  }
  // A refusal is not remembered: the maker is asked again at the next request of this type.
  if (!body) return nullptr;
  KxDALTBody* made = body.get();
  m_testBodies.emplace(type, std::move(body));
  return made;
}

KxDALTBody* KxDALTBodyFactory::createBody(int type) {
  // The map is checked too, so that handlers made by the hook stay in use after the hook is
  // removed.
  if (!m_testBodies.empty() || g_hasTestMaker.load(std::memory_order_relaxed)) {
    if (KxDALTBody* body = FromTestMaker(type)) return body;
  }
  switch (type) {
    case KxDALTHeader::SERVER_STATUS_ID:
      return Made(m_serverStatus);
    case KxDALTHeader::SERVER_STATUS_ID_EX:
      return Made(m_serverStatusEx);
    case KxDALTHeader::REMOTE_FILTERING_SERVER_STATUS_ID:
      return Made(m_rfServerStatus);
    default:
      break;
  }
  // Pairs of types served by one handler object.
  if (type == KxDALTHeader::HTTP_LOOKUP_AND_LOG_ID) type = KxDALTHeader::HTTP_LOOKUP_ID;
  // Folding comes after the test hook, which therefore sees the original type, and before the map
  // search, so both types of a pair find the same key and share the handler's kept state.
  if (type == KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID) type = KxDALTHeader::DYNAMIC_HTTP_LOOKUP_ID;
  if (type == KxDALTHeader::LOG_URL_NO_REPLY_ID) type = KxDALTHeader::LOG_URL_ID;
  if (type == KxDALTHeader::LOG_NO_REPLY_EX_ID) type = KxDALTHeader::LOG_EX_ID;
  auto found = m_lookupBodies.find(type);
  if (found != m_lookupBodies.end()) return found->second.get();
  std::unique_ptr<KxDALTBody> body = MakeLookupHandler(type);
  // Unknown types leave no map entry, so a stream of odd type numbers does not grow the map.
  if (!body) return nullptr;
  // Taken before the move, which leaves body empty.
  KxDALTBody* made = body.get();
  m_lookupBodies.emplace(type, std::move(body));
  return made;
}

// Expects a type already folded by createBody; the second type of each pair has no case here and
// would yield null.
std::unique_ptr<KxDALTBody> KxDALTBodyFactory::MakeLookupHandler(int type) {
  KxSmartProxy<KxDirectoryServiceCacheBase>* proxy = m_directoryServiceProxy;
  switch (type) {
    case KxDALTHeader::URL_LOOKUP_ID:
      return std::make_unique<KxDALTUrlLookupOld>(proxy);
    case KxDALTHeader::URL_LOOKUP_ID_EX:
      return std::make_unique<KxDALTUrlLookup>(proxy);
    case KxDALTHeader::URL_LOOKUP_AND_LOG_ID_EX:
      return std::make_unique<KxDALTUrlLookupAndLog>(proxy);
    case KxDALTHeader::URL_LOOKUP_CACHE_ID:
      return std::make_unique<KxDALTUrlLookupCache>(proxy);
    case KxDALTHeader::URL_LOOKUP_AND_LOG_CACHE_ID:
      return std::make_unique<KxDALTUrlLookupAndLogCache>(proxy);
    case KxDALTHeader::HTTP_LOOKUP_ID:
      return std::make_unique<KxDALTHttpLookup>(proxy);
    case KxDALTHeader::CAT_LIST_ID:
      return std::make_unique<KxDALTCatList>();
    case KxDALTHeader::CAT_DESC_ID:
      return std::make_unique<KxDALTCatDesc>();
    case KxDALTHeader::URL_CAT_LOOKUP_ID:
      return std::make_unique<KxDALTUrlCatLookup>();
    case KxDALTHeader::IP_CATEGORIES_LIST_ID:
      return std::make_unique<KxDALTIpCategory>();
    case KxDALTHeader::URL_CAT_LOOKUP_EX_ID:
      return std::make_unique<KxDALTUrlCatLookupEx>();
    case KxDALTHeader::URL_CAT_LOOKUP_V6_EX_ID:
      return std::make_unique<KxDALTUrlCatLookupV6Ex>();
    case KxDALTHeader::URL_ALL_CAT_LOOKUP_EX_ID:
      return std::make_unique<KxDALTUrlAllCatLookupEx>();
    case KxDALTHeader::PROTOCOL_LOOKUP_ID:
      return std::make_unique<KxDALTPortLookup>();
    case KxDALTHeader::PROTOCOL_LOOKUP_V6_ID:
      return std::make_unique<KxDALTProtocolLookupV6>();
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_ID:
      return std::make_unique<KxDALTDynamicHttpLookup>(proxy);
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V6_ID:
      return std::make_unique<KxDALTDynamicHttpLookupV6>(proxy);
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V8_ID:
      return std::make_unique<KxDALTDynamicHttpLookupV8>(proxy);
    case KxDALTHeader::LOG_URL_ID:
      return std::make_unique<KxDALTLog>();
    case KxDALTHeader::LOG_ENHANCED_ID:
      return std::make_unique<KxDALTEnhancedLog>();
    case KxDALTHeader::PROTOCOL_LOG_ID:
      return std::make_unique<KxDALTProtocolLog>();
    case KxDALTHeader::LOG_EX_ID:
      return std::make_unique<KxDALTLogEx>();
    case KxDALTHeader::DYNAMIC_LOG_V6_EX_ID:
      return std::make_unique<KxDALTDynamicLogV6Ex>();
    case KxDALTHeader::REPORT_SANDBOX_ACTIVITY_ID:
      return std::make_unique<KxDALTReportSandBoxActivity>();
    default:
      return nullptr;
  }
}
