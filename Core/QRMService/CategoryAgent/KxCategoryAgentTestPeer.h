#ifndef KXCATEGORYAGENTTESTPEER_H
#define KXCATEGORYAGENTTESTPEER_H

// Test seam of the category agent (tests and benchmarks only): installs
// database objects the way a load will, under the write lock.

#include <memory>
#include <utility>

#include "KxCategoryAgent.h"
#include "KxDatabase.h"

class KxCategoryAgentTestPeer {
 public:
  // Installs `db` as the master database; returns the previous one.
  static std::unique_ptr<KxDatabase> SetDatabase(KxCategoryAgent& agent, std::unique_ptr<KxDatabase> db) {
    KxSemWriteLock<KxStripedRWMutex> w(agent.m_rwDBSemaphore);
    std::swap(agent.m_pDatabase, db);
    agent.RecordRegexIds(false, agent.m_pDatabase.get());
    return db;
  }
  static KxDatabase* Database(KxCategoryAgent& agent) {
    KxSemReadLock<KxStripedRWMutex> r(agent.m_rwDBSemaphore);
    return agent.m_pDatabase.get();
  }
  static std::unique_ptr<KxDatabase> SetSupplemental(KxCategoryAgent& agent, std::unique_ptr<KxDatabase> db) {
    KxSemWriteLock<KxStripedRWMutex> w(agent.m_rwSupplementalDBSemaphore);
    std::swap(agent.m_pSupplementalDDB, db);
    agent.RecordRegexIds(true, agent.m_pSupplementalDDB.get());
    return db;
  }
  static KxDatabase* Supplemental(KxCategoryAgent& agent) {
    KxSemReadLock<KxStripedRWMutex> r(agent.m_rwSupplementalDBSemaphore);
    return agent.m_pSupplementalDDB.get();
  }
  static bool HasTransferTimer(KxCategoryAgent& agent) {
    std::lock_guard<std::mutex> g(agent.m_timerLock);
    return agent.m_transferTimer != nullptr;
  }
  static KxTransferTimer* TransferTimer(KxCategoryAgent& agent) {
    std::lock_guard<std::mutex> g(agent.m_timerLock);
    return agent.m_transferTimer.get();
  }
};

#endif
