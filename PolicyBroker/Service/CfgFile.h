#ifndef KSTR_POLICYBROKER_SERVICE_CFGFILE_H
#define KSTR_POLICYBROKER_SERVICE_CFGFILE_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Password.h"
#include "SysTimeInterval.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Every setting of "Arbiter.cfg" with its default. Built once, then only
// read (copies go to the server). The password is wiped with each copy.
class CfgFile {
 public:
  enum GracePeriodType { ChangelistGracePeriod = 0, ViewGracePeriod = 1, AuditGracePeriod = 2 };
  typedef void SetConnectionLimit_t(int);

  // Minute values at most these (larger ones are refused at load).
  static constexpr std::int32_t kMaxCleanupPeriodMinutes = 71582;
  static constexpr std::uint32_t kMaxMinutes = 71582788;
  // Limits on what clients may hold: well above the largest policy payload,
  // the longest pause of a working client and a large deployment's clients.
  static constexpr std::uint64_t kDefaultMaxMessageSize = 64u << 20;
  static constexpr std::uint32_t kDefaultReadTimeoutSeconds = 60;
  static constexpr std::uint32_t kDefaultMaxConnections = 512;
  // A TLS handshake takes milliseconds and a request a moment: these bound
  // what a client that trickles may hold, far above what a working one needs
  // (the request's at the largest message on a slow link). One host's
  // connections stay well below the total.
  static constexpr std::uint32_t kDefaultHandshakeTimeoutSeconds = 10;
  static constexpr std::uint32_t kDefaultRequestTimeoutSeconds = 120;
  static constexpr std::uint32_t kDefaultMaxConnectionsPerAddress = 64;
  // Room beside the connections for the maintenance tasks.
  static constexpr std::uint32_t kDefaultMaxWorkers = 520;
  // A request may take its time at first; after that it must keep coming
  // at a pace far below any working link's (as web servers ask of theirs).
  static constexpr std::uint32_t kDefaultMinRequestRate = 500;
  static constexpr std::uint32_t kDefaultMinRequestRateGraceSeconds = 10;
  // The local components reach the broker through these.
  static constexpr const char* kDefaultPerAddressExempt = "127.0.0.1 ::1";

  // Reads `path`. Throws SysException when the file cannot be opened,
  // std::ios_base::failure "cannot open config file", or the options
  // library's error for an unknown key, a key given twice or a bad value.
  explicit CfgFile(const std::string& path);
  CfgFile(const CfgFile&) = default;
  // The broker's words for such an options-library error `e` raised over
  // `path`: "<path>: [section] key = "value" is not a valid value" (the
  // value as the file gives it), "... is not a setting of the broker" or
  // "... is given more than once"; "" for any other exception.
  static std::string DescribeError(const std::exception& e, const std::string& path);
  CfgFile& operator=(const CfgFile&) = default;

  std::uint16_t GetListenPort() const { return m_General_ListenPort; }
  bool GetDisableTLS10AndTLS11Flag() const { return m_Disable_TLS10_TLS11_Flag; }
  std::uint16_t GetMaxConnectionToPDB() const { return m_General_Max_Connection_to_PDB; }
  // The daemon's run directory as "run_directory" gives it; empty when not
  // given (GetRunDirName then picks the default).
  const std::string& GetRunDirectory() const { return m_General_RunDirectory; }
  const std::string& GetDatabaseServer() const { return m_Database_Server; }
  std::uint16_t GetDatabaseServerPort() const { return m_Database_ServerPort; }
  const std::string& GetDatabaseAdapter() const { return m_Database_Adapter; }
  const std::string& GetKeystoreFile() const { return m_SSL_KeyStoreFile; }
  const Password& GetKeystorePassword() const { return m_SSL_KeyStorePassword; }
  SysTimeInterval GetCleanupGracePeriod(GracePeriodType type) const { return m_Cleanup_GracePeriod[type]; }
  SysTimeInterval GetCleanupPeriod() const { return m_Cleanup_Period; }
  bool GetReplicationVersionCheckSwitch() const { return m_Replication_VersionCheckSwitch; }
  SysTimeInterval GetReplicationVersionCheckPeriod() const { return m_Replication_VersionCheckPeriod; }
  bool GetReplicationSyncCheckSwitch() const { return m_Replication_SyncCheckSwitch; }
  SysTimeInterval GetReplicationSyncCheckPeriod() const { return m_Replication_SyncCheckPeriod; }
  SysTimeInterval GetReplicationSyncCheckThreshold() const { return m_Replication_SyncCheckThreshold; }
  bool GetReplicationUpgradeCheckSwitch() const { return m_Replication_UpgradeCheckSwitch; }
  SysTimeInterval GetReplicationUpgradeCheckPeriod() const { return m_Replication_UpgradeCheckPeriod; }
  // general.max_message_size: bytes of one request, headers included.
  std::uint64_t GetMaxMessageSize() const { return m_General_MaxMessageSize; }
  // general.read_timeout: seconds a connection may stall in a read or write.
  std::uint32_t GetReadTimeoutSeconds() const { return m_General_ReadTimeoutSeconds; }
  // general.max_connections: open client connections; more are refused.
  std::uint32_t GetMaxConnections() const { return m_General_MaxConnections; }
  // general.handshake_timeout: seconds from a connection's arrival to the
  // end of its TLS handshake.
  std::uint32_t GetHandshakeTimeoutSeconds() const { return m_General_HandshakeTimeoutSeconds; }
  // general.request_timeout: seconds from a request's first byte to its last
  // (head and body).
  std::uint32_t GetRequestTimeoutSeconds() const { return m_General_RequestTimeoutSeconds; }
  // general.max_connections_per_address: open connections of one client
  // address; more are refused.
  std::uint32_t GetMaxConnectionsPerAddress() const { return m_General_MaxConnectionsPerAddress; }
  // general.max_workers: worker threads; tasks beyond them wait in the queue.
  std::uint32_t GetMaxWorkers() const { return m_General_MaxWorkers; }
  // general.min_request_rate: bytes a second a request (head and body) must
  // keep up from its first byte, once general.min_request_rate_grace
  // seconds have passed; 0: no such floor.
  std::uint32_t GetMinRequestRate() const { return m_General_MinRequestRate; }
  std::uint32_t GetMinRequestRateGraceSeconds() const { return m_General_MinRequestRateGraceSeconds; }
  // general.max_connections_per_address_exempt: client addresses (IPv4 or
  // IPv6, blank- or comma-separated, in the form the system prints them)
  // that general.max_connections_per_address does not limit, and whose
  // connections never make room for others at general.max_connections.
  const std::vector<std::string>& GetPerAddressExempt() const { return m_General_PerAddressExempt; }

 private:
  std::uint16_t m_General_ListenPort;
  bool m_Disable_TLS10_TLS11_Flag;
  std::uint16_t m_General_Max_Connection_to_PDB;
  std::string m_General_RunDirectory;
  std::string m_Database_Server;
  std::uint16_t m_Database_ServerPort;
  std::string m_Database_Adapter;
  std::string m_SSL_KeyStoreFile;
  Password m_SSL_KeyStorePassword;
  SysTimeInterval m_Cleanup_GracePeriod[3];
  SysTimeInterval m_Cleanup_Period;
  bool m_Replication_VersionCheckSwitch;
  SysTimeInterval m_Replication_VersionCheckPeriod;
  bool m_Replication_SyncCheckSwitch;
  SysTimeInterval m_Replication_SyncCheckPeriod;
  SysTimeInterval m_Replication_SyncCheckThreshold;
  bool m_Replication_UpgradeCheckSwitch;
  SysTimeInterval m_Replication_UpgradeCheckPeriod;
  std::uint64_t m_General_MaxMessageSize;
  std::uint32_t m_General_ReadTimeoutSeconds;
  std::uint32_t m_General_MaxConnections;
  std::uint32_t m_General_HandshakeTimeoutSeconds;
  std::uint32_t m_General_RequestTimeoutSeconds;
  std::uint32_t m_General_MaxConnectionsPerAddress;
  std::uint32_t m_General_MaxWorkers;
  std::uint32_t m_General_MinRequestRate;
  std::uint32_t m_General_MinRequestRateGraceSeconds;
  std::vector<std::string> m_General_PerAddressExempt;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
