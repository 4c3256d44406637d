#ifndef KSTR_POLICYBROKER_WORKSPACEIMPL_H
#define KSTR_POLICYBROKER_WORKSPACEIMPL_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "IDatastore.h"
#include "IWorkspace.h"
#include "KxLogger.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {

class ViewImpl;

// A logon on one datastore, the registry of its views and change lists (for
// the pings that keep them alive) and the subscription thread.
class WorkspaceImpl : public RefCounted<ThreadSafeCount, IWorkspace> {
 public:
  // Logs on; throws the client exceptions.
  WorkspaceImpl(PolicyDB::IDatastorePtr store, const std::string& where, const std::string& user,
                const Password& password, const LangID& lang);
  ~WorkspaceImpl() override;

  // IWorkspace.
  IViewPtr CreateView(std::uint32_t viewID) override;
  void Subscribe(bool on, INotify& notify) override;
  void CleanupBackgroundThread() override;
  void FlushNotifications() override;
  void SetPingInterval(const KxTimePeriod& interval) override;
  bool IsReadOnly() override;
  std::string RegisterTransactionID(const std::string& id, const KxTimePeriod& timeout) override;
  std::string ClearTransactionID(const std::string& id) override;
  std::string GetTransactionID() override;
  const LangID& GetLangID() const override { return m_lang; }

  // For views.
  PolicyDB::IDatastore& Store() { return *m_store; }
  const PolicyDB::AuthToken& Token() const { return m_token; }
  // How change lists of this workspace describe their holder.
  const std::string& Holder() const { return m_holder; }
  // "host:port" of the broker.
  const std::string& Where() const { return m_where; }
  std::uint32_t CurrentView();
  // The newest change record this workspace knows of (from its logon, or
  // its last ping).
  std::uint32_t LastChange();
  void Track(const ViewImpl* view, std::uint32_t viewID, std::uint32_t changelist);
  void Untrack(const ViewImpl* view);

 private:
  void Run();
  void Ping();
  void StopThread();

  PolicyDB::IDatastorePtr m_store;
  PolicyDB::AuthToken m_token;
  std::string m_where;
  std::string m_holder;
  LangID m_lang;
  diag::KxLogger m_logger;

  std::mutex m_mutex;  // guards everything below
  std::map<const ViewImpl*, std::pair<std::uint32_t, std::uint32_t>> m_views;  // view id, change list
  std::uint32_t m_lastChange = 0;
  INotify* m_notify = nullptr;
  std::thread m_thread;
  std::thread::id m_threadId;
  std::condition_variable m_wake;   // to the thread: stop, flush
  std::condition_variable m_cycled; // from the thread: a cycle ended
  bool m_stop = false;
  std::uint64_t m_started = 0, m_completed = 0, m_wanted = 0;
  std::chrono::microseconds m_interval{2000000};
  bool m_pingFailed = false;  // the subscription thread's own
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
