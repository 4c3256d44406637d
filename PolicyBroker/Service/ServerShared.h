#ifndef KSTR_POLICYBROKER_SERVICE_SERVERSHARED_H
#define KSTR_POLICYBROKER_SERVICE_SERVERSHARED_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "BasicSocket.h"
#include "CfgFile.h"
#include "ClientConnections.h"
#include "DatastorePlugIn.h"
#include "DatastoreWrapper.h"
#include "DynamicLibrary.h"
#include "KxOutage.h"
#include "ServerException.h"
#include "SSLConnection.h"
#include "SSLContext.h"
#include "StopEvent.h"
#include "SysTimeInterval.h"
#include "Task.h"
#include "Thread.h"
#include "ThreadPool.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The background scheduler's thread: started with the object, stopped (a
// null command) and joined on destruction.
class ServerBackground {
 public:
  ServerBackground(const BackgroundTaskQueuePtr& tasks, ThreadPool& pool);
  ~ServerBackground();
  ServerBackground(const ServerBackground&) = delete;
  ServerBackground& operator=(const ServerBackground&) = delete;

 private:
  const BackgroundTaskQueuePtr& m_pTasks;
  owning_ptr<Thread> m_pThread;
};

// What every thread of the server reads. The values set at construction
// never change and are read without locks; the datastore wrapper, the pool
// and the queues lock internally. Destruction stops the background thread,
// then the pool (every worker), then releases the datastore and the pipe.
class ServerShared {
 public:
  ServerShared(const Crypto::SSLContext& context, const CfgFile& cfg, const DynamicLibrary& adapter,
               const DynamicLibrary& plugIn);
  ServerShared(const ServerShared&) = delete;
  ServerShared& operator=(const ServerShared&) = delete;

  const SysTimeInterval& CleanupPeriod() const { return m_CleanupPeriod; }
  const SysTimeInterval& ChangelistGracePeriod() const { return m_ClGracePeriod; }
  const SysTimeInterval& ViewGracePeriod() const { return m_ViewGracePeriod; }
  const SysTimeInterval& AuditGracePeriod() const { return m_AuditGracePeriod; }
  const bool& ReplicationVersionCheckSwitch() const { return m_Replication_VersionCheckSwitch; }
  const SysTimeInterval& ReplicationVersionCheckPeriod() const { return m_Replication_VersionCheckPeriod; }
  const std::string& CorvaleFile() const { return m_CorvaleFile; }
  const bool& ReplicationSyncCheckSwitch() const { return m_Replication_SyncCheckSwitch; }
  const SysTimeInterval& ReplicationSyncCheckPeriod() const { return m_Replication_SyncCheckPeriod; }
  const SysTimeInterval& ReplicationSyncCheckThreshold() const { return m_Replication_SyncCheckThreshold; }
  const bool& ReplicationUpgradeCheckSwitch() const { return m_Replication_UpgradeCheckSwitch; }
  const SysTimeInterval& ReplicationUpgradeCheckPeriod() const { return m_Replication_UpgradeCheckPeriod; }
  std::uint64_t MaxMessageSize() const { return m_MaxMessageSize; }
  // How long a connection's read or write may wait for the client.
  int ReadTimeoutMilliseconds() const { return m_ReadTimeoutMilliseconds; }

  // How long a connection may take for its TLS handshake (from its
  // arrival) and for one request (from its first byte to its last).
  int HandshakeTimeoutMilliseconds() const { return m_HandshakeTimeoutMilliseconds; }
  int RequestTimeoutMilliseconds() const { return m_RequestTimeoutMilliseconds; }
  // The pace a request must keep from its first byte once the grace has
  // passed (bytes a second; 0: none).
  std::uint32_t MinRequestRate() const { return m_MinRequestRate; }
  std::uint32_t MinRequestRateGraceSeconds() const { return m_MinRequestRateGraceSeconds; }

  // The open client connections, counted against the limits.
  ClientConnections& Connections() { return m_Connections; }
  // The policy database away while clients keep calling: what the log
  // tells of it (see CallDispatch).
  KxOutage& DatabaseOutage() { return m_DatabaseOutage; }
  // A damaged policy store met by a call or a task (`damage`, a
  // DatabaseCorruption): logged at error level with what to do, once a
  // minute at most whoever meets it; the rest at debug level. Damage does
  // not mend while the broker runs: no end is told. Never throws.
  void TellStoreDamage(const PolicyDB::ServerException& damage);
  std::uint32_t OpenConnections() const { return m_Connections.Count(); }

  // The local datastore, created on first use (throws what creation throws).
  IDatastore& GetLocalDatastore() { return m_LocalDatastore.Datastore(); }
  IDatastore& GetLocalDatastore() const { return m_LocalDatastore.Datastore(); }
  ThreadPool& Pool() { return m_Pool; }
  const BackgroundTaskQueuePtr& BackgroundQueue() const { return m_pBackgroundQueue; }

  void SignalStop() { m_StopEvent.Signal(); }
  bool TestStop() const { return m_StopEvent.Test(); }
  const StopEvent& GetStopEvent() const { return m_StopEvent; }
  bool WaitForAccept(BasicSocket& socket, SocketWaiter& waiter);
  bool WaitForRead(BasicSocket& socket, SocketWaiter& waiter);
  bool WaitForWrite(BasicSocket& socket, SocketWaiter& waiter);
  owning_ptr<Crypto::SSLConnection> CreateSSLConnection() const { return m_SSLContext.CreateConnection(); }

  // Test seam: the directory taken for the program's own when the shared
  // state finds the replication tool ("" = the running program's).
  static void SetProgramDirectoryForTests(const std::string& dir);

 private:
  const Crypto::SSLContext& m_SSLContext;
  SysTimeInterval m_ClGracePeriod;
  SysTimeInterval m_ViewGracePeriod;
  SysTimeInterval m_AuditGracePeriod;
  SysTimeInterval m_CleanupPeriod;
  bool m_Replication_VersionCheckSwitch;
  SysTimeInterval m_Replication_VersionCheckPeriod;
  std::string m_CorvaleFile;
  bool m_Replication_SyncCheckSwitch;
  SysTimeInterval m_Replication_SyncCheckPeriod;
  SysTimeInterval m_Replication_SyncCheckThreshold;
  bool m_Replication_UpgradeCheckSwitch;
  SysTimeInterval m_Replication_UpgradeCheckPeriod;
  std::uint64_t m_MaxMessageSize;
  int m_ReadTimeoutMilliseconds;
  int m_HandshakeTimeoutMilliseconds;
  int m_RequestTimeoutMilliseconds;
  std::uint32_t m_MinRequestRate;
  std::uint32_t m_MinRequestRateGraceSeconds;
  ClientConnections m_Connections;
  KxOutage m_DatabaseOutage{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
                            std::chrono::milliseconds(60000)};
  KxOutage m_StoreDamage{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
                         std::chrono::milliseconds(60000)};
  StopEvent m_StopEvent;
  DatastoreWrapper m_LocalDatastore;
  DatastorePlugIn m_RemotePlugIn;
  BackgroundTaskQueuePtr m_pBackgroundQueue;
  ThreadPool m_Pool;
  ServerBackground m_Background;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
