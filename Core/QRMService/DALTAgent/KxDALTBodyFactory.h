#ifndef KXDALTBODYFACTORY_H
#define KXDALTBODYFACTORY_H

#include <functional>
#include <map>
#include <memory>

#include "KxDirectoryServiceBase.h"
#include "KxSmartProxy.h"

class KxDALTBody;
class KxDALTServerStatus;
class KxDALTServerStatusEx;
class KxDALTRemoteFilteringServerStatus;

// One worker's handler objects, made on the first request of their type and
// kept until the worker ends. Used by one thread.
class KxDALTBodyFactory {
 public:
  // Makes a handler for `type`, or null for a type it does not serve.
  typedef std::function<std::unique_ptr<KxDALTBody>(int type)> TestMaker;

  // `proxy` (not owned, may be null) goes to the handlers that resolve
  // directory names.
  explicit KxDALTBodyFactory(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTBodyFactory();
  KxDALTBodyFactory(const KxDALTBodyFactory&) = delete;
  KxDALTBodyFactory& operator=(const KxDALTBodyFactory&) = delete;

  // The handler of `type` (owned here), or null when the type has none.
  KxDALTBody* createBody(int type);

  // Tests and benchmarks: every factory of the process asks `maker` first
  // for a type it has not made a handler for yet. An empty maker removes
  // the hook (handlers already made stay with their factories).
  static void SetTestMaker(TestMaker maker);

 private:
  KxDALTBody* FromTestMaker(int type);
  // A new handler for one of the lookup types, or null.
  std::unique_ptr<KxDALTBody> MakeLookupHandler(int type);

  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directoryServiceProxy;
  std::unique_ptr<KxDALTServerStatus> m_serverStatus;
  std::unique_ptr<KxDALTServerStatusEx> m_serverStatusEx;
  std::unique_ptr<KxDALTRemoteFilteringServerStatus> m_rfServerStatus;
  std::map<int, std::unique_ptr<KxDALTBody>> m_lookupBodies;
  std::map<int, std::unique_ptr<KxDALTBody>> m_testBodies;
};

#endif
