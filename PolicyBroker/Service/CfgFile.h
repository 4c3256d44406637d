#ifndef KSTR_POLICYBROKER_SERVICE_CFGFILE_H
#define KSTR_POLICYBROKER_SERVICE_CFGFILE_H

#include <cstdint>
#include <string>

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

  // Reads `path`. Throws SysException when the file cannot be opened,
  // std::ios_base::failure "cannot open config file", or the options
  // library's error for an unknown key, a key given twice or a bad value.
  explicit CfgFile(const std::string& path);
  CfgFile(const CfgFile&) = default;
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
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
