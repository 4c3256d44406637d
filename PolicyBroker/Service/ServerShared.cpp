/*
 * Holds what the broker's threads have in common: limits and periods read once from the
 * configuration, the local datastore, the worker pool and the background queue. The constructor
 * copies the settings and starts the background thread, which shares its queue with the pool.
 * Threads that wait on a socket go through the three wait methods, which tie each wait to the one
 * stop event. Damage to the policy store is reported here too, so that repeated failures do not
 * flood the log.
 */
#include "ServerShared.h"

#include <sstream>

#include "BackgroundJob.h"
#include "Global.h"
#include "Joiner.h"
#include "LoggerFactory.h"
#include "SocketWaits.h"
#include "SysFunctions.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

std::string g_programDirectoryForTests;

const diag::KxLogger& s_sharedGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();

// "Corvale" in the directory of the running program.
std::string CorvalePath() {
  if (!g_programDirectoryForTests.empty()) return JoinPath(CanonicalizePath(g_programDirectoryForTests), "Corvale");
  const std::string self = CanonicalizePath(DynamicLibrary("").GetFileName());
  const std::size_t slash = self.find_last_of('/');
  // Three cases: "/opt/broker/Arbiter" gives "/opt/broker", "/Arbiter" keeps its single slash and
  // gives "/", and a name without a slash gives ".".
  const std::string dir = CanonicalizePath(slash == std::string::npos ? "." : self.substr(0, slash == 0 ? 1 : slash));
  return JoinPath(dir, "Corvale");
}

}  // namespace

// Works only for objects created afterwards, since the constructor stores the path of Corvale. An
// empty string brings back the directory of the running program.
void ServerShared::SetProgramDirectoryForTests(const std::string& dir) { g_programDirectoryForTests = dir; }

// Logs the damage as an error with advice for the operator when m_StoreDamage says to tell it, and
// otherwise only at debug level. Nothing is thrown from here, so a failure while logging cannot
// displace the error the caller is dealing with.
void ServerShared::TellStoreDamage(const PolicyDB::ServerException& damage) {
  try {
    std::ostringstream full;
    damage.Print(full, true);
    if (!m_StoreDamage.Failed().tell) {
      DIAG_LOG(s_sharedGlobalLogger, diag::LV_DEBUG, full.str());
      return;
    }
    std::string reason = damage.GetMessage();  // "ServerException(1): <reason>"
    const std::size_t colon = reason.find("): ");
    // Skips the marker's three characters too: in "ServerException(1): bad page" it is found at
    // 17, so 20 characters go and "bad page" stays. A message without the marker is kept whole.
    if (colon != std::string::npos) reason.erase(0, colon + 3);
    DIAG_LOG(s_sharedGlobalLogger, diag::LV_ERROR,
             "The policy store cannot be read: "
                 << reason
                 << "; every call that reads its damaged part fails until it is restored. Stop the broker and put "
                    "the store's last backup in its place (docs/operations.md, \"Backing up the policy store\")");
    DIAG_LOG(s_sharedGlobalLogger, diag::LV_DEBUG, full.str());
  } catch (...) {
  }
}

ServerBackground::ServerBackground(const BackgroundTaskQueuePtr& tasks, ThreadPool& pool)
    : m_pTasks(tasks), m_pThread(Thread::Start(BackgroundJob(pool, tasks))) {}

ServerBackground::~ServerBackground() {
  // The empty task must be queued before the join, which waits for the thread to end and so needs
  // it to have been told first.
  m_pTasks->Put(BackgroundTaskPtr());
  Joiner::Join(m_pThread);
}

// The queue must exist before the pool and the background thread that share it, and the pool
// before the thread that is given a reference to it. Timeouts are configured in seconds and kept
// in milliseconds, so 30 becomes 30000.
ServerShared::ServerShared(const Crypto::SSLContext& context, const CfgFile& cfg, const DynamicLibrary& adapter,
                           const DynamicLibrary& plugIn)
    : m_SSLContext(context),
      m_ClGracePeriod(cfg.GetCleanupGracePeriod(CfgFile::ChangelistGracePeriod)),
      m_ViewGracePeriod(cfg.GetCleanupGracePeriod(CfgFile::ViewGracePeriod)),
      m_AuditGracePeriod(cfg.GetCleanupGracePeriod(CfgFile::AuditGracePeriod)),
      m_CleanupPeriod(cfg.GetCleanupPeriod()),
      m_Replication_VersionCheckSwitch(cfg.GetReplicationVersionCheckSwitch()),
      m_Replication_VersionCheckPeriod(cfg.GetReplicationVersionCheckPeriod()),
      m_CorvaleFile(CorvalePath()),
      m_Replication_SyncCheckSwitch(cfg.GetReplicationSyncCheckSwitch()),
      m_Replication_SyncCheckPeriod(cfg.GetReplicationSyncCheckPeriod()),
      m_Replication_SyncCheckThreshold(cfg.GetReplicationSyncCheckThreshold()),
      m_Replication_UpgradeCheckSwitch(cfg.GetReplicationUpgradeCheckSwitch()),
      m_Replication_UpgradeCheckPeriod(cfg.GetReplicationUpgradeCheckPeriod()),
      m_MaxMessageSize(cfg.GetMaxMessageSize()),
      m_ReadTimeoutMilliseconds(static_cast<int>(cfg.GetReadTimeoutSeconds()) * 1000),
      m_HandshakeTimeoutMilliseconds(static_cast<int>(cfg.GetHandshakeTimeoutSeconds()) * 1000),
      m_RequestTimeoutMilliseconds(static_cast<int>(cfg.GetRequestTimeoutSeconds()) * 1000),
      m_MinRequestRate(cfg.GetMinRequestRate()),
      m_MinRequestRateGraceSeconds(cfg.GetMinRequestRateGraceSeconds()),
      m_Connections(cfg.GetMaxConnections(), cfg.GetMaxConnectionsPerAddress(), cfg.GetPerAddressExempt()),
      m_LocalDatastore(DatastorePlugIn(adapter), cfg.GetDatabaseServer(), cfg.GetDatabaseServerPort()),
      m_RemotePlugIn(plugIn),
      m_pBackgroundQueue(new TaskQueue<BackgroundJob>()),
      m_Pool(m_pBackgroundQueue, cfg.GetMaxWorkers()),
      m_Background(m_pBackgroundQueue, m_Pool) {
  std::string exempt;
  // The separator goes before every address but the first, so "a" and "b" give "a, b".
  for (const std::string& address : cfg.GetPerAddressExempt()) exempt += (exempt.empty() ? "" : ", ") + address;
  DIAG_LOG(Logger::LoggerFactory<Global>::GetLogger(), diag::LV_INFO,
           "Connections from " << (exempt.empty() ? std::string("no address") : exempt)
                               << " are exempt from the limit of " << cfg.GetMaxConnectionsPerAddress()
                               << " per address (max_connections_per_address_exempt)");
}

// Like the two waits below, this passes m_StopEvent along, so a thread blocked on a quiet socket
// still notices a stop. A wait that left the event out could hold up the shutdown, which joins the
// listen threads.
bool ServerShared::WaitForAccept(BasicSocket& socket, SocketWaiter& waiter) {
  return WaitForSocketAccept(socket, waiter, m_StopEvent);
}

bool ServerShared::WaitForRead(BasicSocket& socket, SocketWaiter& waiter) {
  return WaitForSocketRead(socket, waiter, m_StopEvent);
}

bool ServerShared::WaitForWrite(BasicSocket& socket, SocketWaiter& waiter) {
  return WaitForSocketWrite(socket, waiter, m_StopEvent);
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
