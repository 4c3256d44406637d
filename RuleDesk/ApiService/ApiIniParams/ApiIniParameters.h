#ifndef RULEDESK_APIINIPARAMETERS_H
#define RULEDESK_APIINIPARAMETERS_H

#include <cstdint>
#include <string>

#include "KxIniFile.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxSingleton.h"

// The API server's own settings from "ApiParameters.ini" in the working
// directory, read once on first use of itself(); every value that the file
// does not supply (or supplies out of bounds) keeps its default, with one
// error line per such key. A key given more than once is read from its first
// line, the others named in a warning. Nothing is thrown.
//
// Threads: itself() creates the instance without a lock, so its first use
// must come before other threads run (start-up); afterwards the values are
// only read.
class ApiIniParameters : public KxIniFile, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(ApiIniParameters)

  // The process's instance; made and read on first use, never destroyed.
  static ApiIniParameters& itself();

  ApiIniParameters();
  explicit ApiIniParameters(const std::string& iniFileName);
  ~ApiIniParameters() override;

  // Opens the file (never creating it) and reads every key; false when the
  // file cannot be opened.
  bool ReadIniFile();
  // The working directory (ending in '/') followed by the file name.
  std::string GetFullIniFilePath();

  uint16_t GetRestServerPort() const { return m_RestServerPort; }
  bool GetRestServerSecure() const { return m_RestServerSecure; }
  const std::string& GetRestServerCertPath() const { return m_sRestServerCertPath; }
  const std::string& GetRestServerCertRoot() const { return m_sRestServerCertRoot; }
  const std::string& GetRestServerCertKey() const { return m_sRestServerCertKey; }
  uint32_t GetApiLoadTimeout() const { return m_ApiLoadTimeoutSec; }
  const std::string& GetCatEngineIp() const { return m_sCatEngineIp; }
  const std::string& GetCatEnginePort() const { return m_sCatEnginePort; }
  const std::string& GetCDatabasePath() const { return m_sCDatabasePath; }
  const std::string& GetMasterDbPath() const { return m_sMasterDbPath; }
  uint32_t GetTransactionTimeoutMin() const { return m_transactionTimeoutMin; }
  bool GetDebugDataOutput() const { return m_DebugDataOutput; }
  uint32_t GetKeepLastNCustomDbs() const { return m_KeepLastNCustomDbs; }
  // RestServerBindAddress: the IPv4 address the REST server listens on.
  const std::string& GetRestServerBindAddress() const { return m_sRestServerBindAddress; }
  // RestServerMaxBodyBytes: the largest request body the REST server takes.
  uint32_t GetRestServerMaxBodyBytes() const { return m_RestServerMaxBodyBytes; }
  // RestServerMaxConnections, RestServerMaxConnectionsPerAddress: open
  // connections at most, in all and from one client address.
  uint32_t GetRestServerMaxConnections() const { return m_RestServerMaxConnections; }
  uint32_t GetRestServerMaxConnectionsPerAddress() const { return m_RestServerMaxConnectionsPerAddress; }
  // RestServerConnectionTimeoutSec: seconds a connection may stay idle.
  uint32_t GetRestServerConnectionTimeoutSec() const { return m_RestServerConnectionTimeoutSec; }
  // RestServerAuthFailuresBeforeDelay, RestServerAuthMaxDelaySec: wrong
  // passwords from one address answered at once, and the longest delay of
  // the ones after.
  uint32_t GetRestServerAuthFailuresBeforeDelay() const { return m_RestServerAuthFailuresBeforeDelay; }
  uint32_t GetRestServerAuthMaxDelaySec() const { return m_RestServerAuthMaxDelaySec; }
  // RestServerAuthCacheSec, RestServerAuthCacheEntries: how long after its
  // last use a password found right is answered without the slow check,
  // and how many are remembered (0: none).
  uint32_t GetRestServerAuthCacheSec() const { return m_RestServerAuthCacheSec; }
  uint32_t GetRestServerAuthCacheEntries() const { return m_RestServerAuthCacheEntries; }
  // MaxWaitingCommits: acknowledged commits that may wait for the broker at
  // most; a commit beyond them is refused (503), nothing of it recorded.
  uint32_t GetMaxWaitingCommits() const { return m_MaxWaitingCommits; }
  // BrokerRequestTimeoutSec: how long a REST request waits for the policy
  // broker at most; then it is answered 503, naming the broker.
  uint32_t GetBrokerRequestTimeoutSec() const { return m_BrokerRequestTimeoutSec; }

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  static const std::string s_RestServerPortParamName;
  static const std::string s_RestServerSecureParamName;
  static const std::string s_RestServerCertPathParamName;
  static const std::string s_RestServerCertRootParamName;
  static const std::string s_RestServerCertKeyParamName;
  static const std::string s_ApiLoadTimeoutSecParamName;
  static const std::string s_CatEngineIpParamName;
  static const std::string s_CatEnginePortParamName;
  static const std::string s_CDatabasePathParamName;
  static const std::string s_TransactionTimeoutMinParamName;
  static const std::string s_DebugDataOutputParamName;
  static const std::string s_KeepLastNCustomDbsParamName;
  static const std::string s_MasterDbPathParamName;
  static const std::string s_RestServerBindAddressParamName;
  static const std::string s_RestServerMaxBodyBytesParamName;
  static const std::string s_RestServerMaxConnectionsParamName;
  static const std::string s_RestServerMaxConnectionsPerAddressParamName;
  static const std::string s_RestServerConnectionTimeoutSecParamName;
  static const std::string s_RestServerAuthFailuresBeforeDelayParamName;
  static const std::string s_RestServerAuthMaxDelaySecParamName;
  static const std::string s_RestServerAuthCacheSecParamName;
  static const std::string s_RestServerAuthCacheEntriesParamName;
  static const std::string s_MaxWaitingCommitsParamName;
  static const std::string s_BrokerRequestTimeoutSecParamName;

  static const uint16_t s_defaultRestServerPort;
  static const bool s_defaultRestServerSecure;
  static const std::string s_defaultRestServerCertPath;
  static const std::string s_defaultRestServerCertRoot;
  static const std::string s_defaultRestServerCertKey;
  static const uint32_t s_defaultApiLoadTimeoutSec;
  static const std::string s_defaultCatEngineIp;
  static const std::string s_defaultCatEnginePort;
  static const std::string s_defaultCDatabasePath;
  static const std::string s_defaultMasterDbPath;
  static const std::string s_defaultRestServerBindAddress;
  static const uint32_t s_defaultRestServerMaxBodyBytes;
  static const uint32_t s_defaultRestServerMaxConnections;
  static const uint32_t s_defaultRestServerMaxConnectionsPerAddress;
  static const uint32_t s_defaultRestServerConnectionTimeoutSec;
  static const uint32_t s_defaultRestServerAuthFailuresBeforeDelay;
  static const uint32_t s_defaultRestServerAuthMaxDelaySec;
  static const uint32_t s_defaultRestServerAuthCacheSec;
  static const uint32_t s_defaultRestServerAuthCacheEntries;
  static const uint32_t s_defaultMaxWaitingCommits;
  static const uint32_t s_defaultBrokerRequestTimeoutSec;
  static const uint32_t s_defaultTransactionTimeoutMin;
  static const bool s_defaultDebugDataOutput;
  static const uint32_t s_defaultKeepLastNCustomDbs;
  static const std::string s_defaultIniFileName;

 private:
  void InitRestServerPort();
  void InitRestServerSecure();
  void InitRestServerCertPath();
  void InitRestServerCertRoot();
  void InitRestServerCertKey();
  void InitApiLoadTimeoutSec();
  void InitCatEngineIp();
  void InitCatEnginePort();
  void InitCDatabasePath();
  void InitTransactionTimeoutMin();
  void InitDebugDataOutput();
  void InitKeepLastNCustomDbs();
  void InitMasterDbPath();
  void InitRestServerBindAddress();
  void InitRestServerMaxBodyBytes();
  void InitRestServerClientLimits();
  void InitMaxWaitingCommits();
  void InitBrokerRequestTimeoutSec();

  // Reads a text key into `member`, logging the success or failure line.
  void InitText(const std::string& key, std::string& member, const char* setText,
                const char* errorText);
  // Reads a boolean key into `member`; a value present but not usable, an
  // empty one included, is reported naming the file, the key and the value
  // kept (the member's).
  void InitBoolean(const std::string& key, bool& member, const char* setText, const char* errorText);
  // Reads an integer key within [min, max] into `member`; a value present
  // but not usable, an empty one included, is reported naming the file and
  // the key, and the default kept.
  template <class T>
  void InitNumber(const std::string& key, T& member, int min, int max, const char* setText,
                  const char* errorText, const char* unit);

  uint16_t m_RestServerPort;
  bool m_RestServerSecure;
  std::string m_sRestServerCertPath;
  std::string m_sRestServerCertRoot;
  std::string m_sRestServerCertKey;
  uint32_t m_ApiLoadTimeoutSec;
  std::string m_sCatEngineIp;
  std::string m_sCatEnginePort;
  std::string m_sCDatabasePath;
  std::string m_sMasterDbPath;
  uint32_t m_transactionTimeoutMin;
  bool m_DebugDataOutput;
  uint32_t m_KeepLastNCustomDbs;
  std::string m_sRestServerBindAddress;
  uint32_t m_RestServerMaxBodyBytes;
  uint32_t m_RestServerMaxConnections;
  uint32_t m_RestServerMaxConnectionsPerAddress;
  uint32_t m_RestServerConnectionTimeoutSec;
  uint32_t m_RestServerAuthFailuresBeforeDelay;
  uint32_t m_RestServerAuthMaxDelaySec;
  uint32_t m_RestServerAuthCacheSec;
  uint32_t m_RestServerAuthCacheEntries;
  uint32_t m_MaxWaitingCommits;
  uint32_t m_BrokerRequestTimeoutSec;
  const std::string m_iniFileName;
  kstr::diag::KxLogger m_logger;
};

#endif
