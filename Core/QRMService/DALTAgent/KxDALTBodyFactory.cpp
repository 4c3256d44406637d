#include "KxDALTBodyFactory.h"

#include <atomic>
#include <mutex>

#include "KxDALTBody.h"
#include "KxDALTHeader.h"
#include "KxDALTRemoteFilteringServerStatus.h"
#include "KxDALTServerStatus.h"
#include "KxDALTServerStatusEx.h"

namespace {
std::atomic<bool> g_hasTestMaker{false};
std::mutex g_testMakerLock;
KxDALTBodyFactory::TestMaker& Maker() {
  static KxDALTBodyFactory::TestMaker maker;
  return maker;
}

template <class T>
KxDALTBody* Made(std::unique_ptr<T>& field) {
  if (!field) field = std::make_unique<T>();
  return field.get();
}
}  // namespace

KxDALTBodyFactory::KxDALTBodyFactory(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_directoryServiceProxy(proxy) {}

KxDALTBodyFactory::~KxDALTBodyFactory() = default;

void KxDALTBodyFactory::SetTestMaker(TestMaker maker) {
  std::lock_guard<std::mutex> lock(g_testMakerLock);
  g_hasTestMaker = static_cast<bool>(maker);
  Maker() = std::move(maker);
}

KxDALTBody* KxDALTBodyFactory::FromTestMaker(int type) {
  auto found = m_testBodies.find(type);
  if (found != m_testBodies.end()) return found->second.get();
  std::unique_ptr<KxDALTBody> body;
  {
    std::lock_guard<std::mutex> lock(g_testMakerLock);
    if (Maker()) body = Maker()(type);
  }
  if (!body) return nullptr;
  KxDALTBody* made = body.get();
  m_testBodies.emplace(type, std::move(body));
  return made;
}

KxDALTBody* KxDALTBodyFactory::createBody(int type) {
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
      return nullptr;
  }
}
