#ifndef KXQRMSVRINIPARAMETERS_H
#define KXQRMSVRINIPARAMETERS_H

#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KxCriticalSection.h"
#include "KxIniFile.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxCallbackBase;
class KxSystemwideParamsCache;

// The filtering service's settings from "qrmserver.ini". The super agent
// makes the one instance, then calls readIniFile and cleanIniFile; every
// agent reads a setting through a static getter. Each setting starts at its
// built-in default; a value from the file replaces it only when it passes
// that setting's check, else the setting keeps its value.
//
// Keys are read by section: from the oldest place to the newest,
// (oldSection, oldName), (newSection, oldName), (oldSection, newName),
// (newSection, newName), and the newest place holding the key wins (most
// keys: sections "Tarnwell", then "KestrionServer"). A few keys are read by
// name alone from the open file. The two language values come from the
// system-wide parameters and are read again whenever those change.
//
// Threading: readIniFile runs once, before the agents start, and holds the
// settings lock throughout; number and switch getters then read without a
// lock, text getters under the settings lock. A listening-port conflict that
// cannot be resolved throws KxException "Port conflict" out of readIniFile.
class KxQRMSvrIniParameters : public KxPrintSelf, public kstr::diag::KxInspectable, public KxIniFile {
 public:
  typedef std::vector<int> PortList_t;
  typedef std::vector<unsigned short> BlockPost_t;
  typedef std::unordered_map<unsigned int, std::string> SafeSearchCustomValueMap_t;

  static constexpr int paramSize = 128;
  static const std::string m_defaultIniFileName;  // "qrmserver.ini"

  static const std::string m_pTarnwellSectionName;
  static const std::string m_pKestrionServerSectionName;
  static const std::string m_pScreeningManagerSectionName;
  static const std::string m_pFilteringManagerSectionName;
  static const std::string m_pDiagnosticsSectionName;
  static const std::string m_pLogDNSSectionName;
  static const std::string m_pXidSectionName;
  static const std::string m_pSafeSearchCustomValuesSectionName;

  KxQRMSvrIniParameters();
  explicit KxQRMSvrIniParameters(std::string fileName);
  ~KxQRMSvrIniParameters() override;
  KxQRMSvrIniParameters(const KxQRMSvrIniParameters&) = delete;
  KxQRMSvrIniParameters& operator=(const KxQRMSvrIniParameters&) = delete;

  // Reads and checks every key. False (every setting left as it was) when
  // the file in the working directory cannot be opened.
  bool readIniFile();
  // Renames the misspelt old key CatEngineMaxConections in "KestrionServer".
  bool cleanIniFile();

  bool getStringKey(const std::string& oldSection, const std::string& newSection, const std::string& oldToken,
                    const std::string& newToken, std::string& value);
  bool getIntegerKey(const std::string& oldSection, const std::string& newSection, const std::string& oldToken,
                     const std::string& newToken, int& value);
  bool getBooleanKey(const std::string& oldSection, const std::string& newSection, const std::string& oldToken,
                     const std::string& newToken, bool& value);
  bool initBoolValue(std::string sKey, bool& bVal);
  bool renameSetting(const std::string& section, const std::string& oldName, const std::string& newName);
  bool updateValueForKey(const std::string& key, const std::string& value);
  bool IsPortUnique(int port);
  // The working directory and the file name, joined by exactly one '/'.
  std::string getFullIniFilePath();
  bool checkValidity(char* str);
  // Takes the two language values from the system-wide parameters.
  void initLanguage();

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Puts every setting back to its built-in default (tests; a new reading).
  static void restoreDefaults();
  // Tests and benchmarks set these directly, at a finer grain than the
  // file's megabytes: the run-buffer limits of an index build in bytes, and
  // the product language number. Never while a database load runs.
  static void setDBLoadMaxMemUsage(int bytes, int ipRangeBytes, int ipv6Bytes);
  static void setKestrionLanguage(int language) { m_kestrionLanguage = language; }
  static void setUseGlobalVersion(bool on) { m_useGlobalVersion = on; }
  static void setLoadProtocols(bool on) { m_loadProtocols = on; }
  // The category lookup's switches (tests and benchmarks).
  static void setSecurityCategoryOverride(bool on) { m_securityCategoryOverride = on; }
  static void setSelectiveManualAuthEnabled(bool on) { m_selectiveManualAuthEnabled = on; }
  static void setReverseDNS(bool on) { m_ReverseDNS = on; }
  static void setUseRegex(bool on) { m_useRegex = on; }
  static void setMTULookupEnabled(bool on) { m_MTULookupEnabled = on; }
  static void setUserGroupIpPrecedence(bool on) { m_userGroupIpPrecedence = on; }
  static void setManualAuthTimeout(int seconds) { m_manualAuthTimeout = seconds; }
  // The HTTP policy's settings, in seconds where timed (tests and benchmarks).
  static void setStrictUrlDomainMatch(bool on) { m_strictUrlDomainMatch = on; }
  static void setLanguage(int language) { m_language = language; }
  static void setBlockMapTimeout(int seconds) { m_blockMapTimeout = seconds; }
  static void setPolicyCacheTimeouts(int cacheSeconds, int intervalSeconds, bool randomizer) {
    m_policyCacheTimeout = cacheSeconds;
    m_policyCacheTimeoutInterval = intervalSeconds;
    m_usePolicyCacheTimeoutRandomizer = randomizer;
  }
  static void setLazyPolicyFlush(bool on, int maxEntries) {
    m_lazyPolicyFlush = on;
    m_lazyPolicyFlushMaxEntries = maxEntries;
  }
  static void setUserGroupCacheTimeout(int seconds) { m_userGroupCacheTimeout = seconds; }
  // The integration lookups' switches (tests and benchmarks); DNSLookup:
  // off 0, on 1, auto 2.
  static void setDNSLookup(int mode) { m_DNSLookup = mode; }
  static void setPIXCache(bool on, bool more) {
    m_PIXCacheOption = on;
    m_PIXCacheMoreOption = more;
  }
  static void setCacheDALTUsers(bool on) { m_cacheDALTUsers = on; }
  // SrcSvrOverrideIP as its IPv4 number (first octet most significant); 0: none.
  static void setSrcSvrOverrideIP(unsigned int address) { m_srcSvrOverrideIP = address; }
  static void setBlockHTTPSasCONNECT(bool on) { m_blockHTTPSasCONNECT = on; }
  // The protocol lookup's re-authentication switch (tests).
  static void setCheckStateServerOnProtocolBlock(bool on) { m_checkStateServerOnProtocolBlock = on; }
  // Tests: the server names the policy agent reads at init.
  static void setServerNamesForTests(const std::string& blockPageServer, const std::string& databaseServer,
                                     const std::string& infoServer);
  static void setUserDefinedBlockPageForTests(const std::string& page);  // empty: none
  static void setManualAuthGracesForTests(int postSeconds, int httpsSeconds) {
    m_manualAuthPostTimeout = postSeconds;
    m_manualAuthHttpsTimeout = httpsSeconds;
  }
  // The remote lookup clients' keys (tests and benchmarks).
  static void setRuleDeskIp(const std::string& ip);
  static void setRuleDeskPort(int port) { m_RuleDeskPort = port; }
  static void setLookupCatEngineCats(bool on) { m_LookupCatEngineCats = on; }
  static void setCatEngineConnectionTimeout(int ms) { m_CatEngineConnectionTimeout = ms; }
  static void setCatEngineMaxConnections(int n) { m_CatEngineMaxConnections = n; }
  static void setCatEngineNumFailuresBeforeDeclaringDown(int n) { m_CatEngineNumFailuresBeforeDeclaringDown = n; }
  static void setCASBServerPort(int port) { m_CASBServerPort = port; }
  static void setCASBServerTimeOut(int ms) { m_CASBServerTimeOut = ms; }
  static void setCASBServerMaxRetryTimes(int times) { m_CASBServerMaxRetryTimes = times; }
  static void setCASBServerRetryWaitTime(int ms) { m_CASBServerRetryWaitTime = ms; }
  static void setDisableCASBAgent(bool on) { m_DisableCASBAgent = on; }
  static void setStateServer(const std::string& location, int port, int timeoutMs, int retrySeconds) {
    m_stateServerLocation = location;
    m_stateServerPort = port;
    m_stateServerTimeout = timeoutMs;
    m_stateTimeBetweenRetries = retrySeconds;
  }

  // --- Listening ports ---
  static int getHTTPServerPort() { return m_blockMsgServerPort; }
  static int getSecureHTTPServerPort() { return m_secureHTTPServerPort; }
  static int getTarnwellPort() { return m_kesTrionServerPort; }
  static int getDiagServerPort() { return m_diagServerPort; }
  // --- Numbers read by section (stored in seconds, milliseconds or bytes) ---
  // Integration partners' TCP connections open at once ("MaxDALTConnections")
  // and from one address ("MaxDALTConnectionsPerClient", 0: no cap).
  static int getMaxConnections() { return m_maxDALTConnections; }
  static int getMaxConnectionsPerClient() { return m_maxDALTConnectionsPerClient; }
  static int getMinConnections() { return m_minDALTConnections; }
  static int getMaxHTTPConnections() { return m_maxHTTPConnections; }
  static int getMinHTTPConnections() { return m_minHTTPConnections; }
  static int getHttpTimeout() { return m_httpTimeout; }
  static int getHttpBacklog() { return m_httpBacklog; }
  // Seconds a block-page client has for its TLS handshake and request head
  // ("BlockMsgServerHeadTimeout", 0: only the whole request's deadline), and
  // the connections one client address may hold at once
  // ("MaxHTTPConnectionsPerClient", 0: no cap).
  static int getHttpHeadTimeout() { return m_httpHeadTimeout; }
  static int getMaxHTTPConnectionsPerClient() { return m_maxHTTPConnectionsPerClient; }
  static int getThreadTimeout() { return m_threadTimeout; }
  static int getDALTTimeout() { return m_DALTTimeout; }
  // Milliseconds a name lookup of the DNS cache waits for the resolver
  // ("DNSLookupTimeout", 0: as long as the resolver takes).
  static int getDNSLookupTimeout() { return m_DNSLookupTimeout; }
  static int getConnectionStatsDepth() { return m_connectionStatsDepth; }
  static int getDALTLatencyLogThreshold() { return m_DALTLatencyLogThreshold; }
  static int getDALTLatencyLogInterval() { return m_DALTLatencyLogInterval; }
  static int getDNSCacheSize() { return m_DNSCacheSize; }
  static int getDNSCacheTimeout() { return m_DNSCacheTimeout; }
  static int getPolicyCacheTimeout() { return m_policyCacheTimeout; }
  static int getPolicyCacheTimeoutInterval() { return m_policyCacheTimeoutInterval; }
  static int getUserGroupCacheTimeout() { return m_userGroupCacheTimeout; }
  static int getLazyPolicyFlushMaxEntries() { return m_lazyPolicyFlushMaxEntries; }
  static int getBlockMapTimeout() { return m_blockMapTimeout; }
  static int getManualAuthTimeout() { return m_manualAuthTimeout; }
  static int getManualAuthHttpsTimeout() { return m_manualAuthHttpsTimeout; }
  static int getManualAuthPostTimeout() { return m_manualAuthPostTimeout; }
  static int getManualAuthLogTimeout() { return m_manualAuthLogTimeout; }
  static int getHttpConnectTimeout_sec() { return m_httpConnectTimeout_sec; }
  static int getHttpSendTimeout_sec() { return m_httpSendTimeout_sec; }
  static int getHttpRecvTimeout_sec() { return m_httpRecvTimeout_sec; }
  static int getHmode() { return m_hmode; }
  static int getDDSCommRetryTimes() { return m_ddsCommRetryTimes; }
  static int getDownloadResumeAttempts() { return m_downloadResumeAttempts; }
  static int getFeedbackAppTimeout() { return m_feedbackAppTimeout; }
  static int getRTUInterval() { return m_rtuInterval; }
  static int getOmRetryIntervalMin() { return m_OmRetryIntervalMin; }
  static int getServerManagerTimerInterval() { return m_serverManagerTimerInterval; }
  static int getDBUpperMemoryThreshold() { return m_dbUpperMemoryThreshold; }
  static int getDBMemoryManagerBlockSize() { return m_dbMemoryManagerBlockSize; }
  static int getDBSiteIndexMaxMemUsage() { return m_dbSiteIndexMaxMemUsage; }
  static int getDBIpIndexMaxMemUsage() { return m_dbIpIndexMaxMemUsage; }
  static int getDBHostIndexMaxMemUsage() { return m_dbHostIndexMaxMemUsage; }
  static int getDBLoadMaxMemUsage() { return m_dbLoadMaxMemUsage; }
  static int getDBLoadMaxMemUsageIPv6() { return m_dbLoadMaxMemUsageIPv6; }
  static int getDBLoadMaxMemUsageIPRange() { return m_dbLoadMaxMemUsageIPRange; }
  static int getStateServerPort() { return m_stateServerPort; }
  static int getStateServerTimeout() { return m_stateServerTimeout; }
  static int getStateServerTimeoutBetweenRetries() { return m_stateTimeBetweenRetries; }
  static int getMuxServerTimeBetweenRetries() { return m_muxServerTimeBetweenRetries; }
  static void setMuxServerTimeBetweenRetries(int seconds) { m_muxServerTimeBetweenRetries = seconds; }  // tests
  static int getWarningLevelPercent() { return m_warningLevelPercent; }
  static int getErrorLevelPercent() { return m_errorLevelPercent; }
  static int getMinTimeBlocked() { return m_minTimeBlocked; }
  static int getErrorStateTimeLimit() { return m_errorStateTimeLimit; }
  static int getLogInterval() { return m_logInterval; }
  static int getXidQueryInterval() { return m_xidQueryInterval; }
  static int getLogLevel() { return m_logLevel; }
  // --- Texts with a fixed vocabulary, stored as numbers ---
  static int getDNSLookup() { return m_DNSLookup; }  // off 0, on 1, auto 2
  static int getDDSCommTraceLevel() { return m_ddsCommTraceLevel; }
  static unsigned int getSrcSvrOverrideIP() { return m_srcSvrOverrideIP; }
  static int getLanguage() { return m_language; }
  static int getKestrionLanguage() { return m_kestrionLanguage; }
  // --- Switches read by section ---
  static bool getPIXConnection() { return m_PIXConnectionOption; }
  static bool getPIXCache() { return m_PIXCacheOption; }
  static bool getPIXCacheMore() { return m_PIXCacheMoreOption; }
  static bool getUseRegex() { return m_useRegex; }
  static bool getDirServiceUTF8() { return m_dirServiceUTF8; }
  static bool getAutoDetectCharSet() { return m_autoDetectCharSet; }
  static bool getPerConnectionStats() { return m_perConnectionStats; }
  static bool getUserServiceFailAuth() { return m_userServiceFailAuth; }
  static bool getLogManAuthFailure() { return m_logManAuthFailure; }
  static void setLogManAuthFailure(bool on) { m_logManAuthFailure = on; }  // tests
  static bool getLoadProtocols() { return m_loadProtocols; }
  static bool getUseGlobalVersion() { return m_useGlobalVersion; }
  static bool getUsePolicyCacheTimeoutRandomizer() { return m_usePolicyCacheTimeoutRandomizer; }
  static bool getLazyPolicyFlush() { return m_lazyPolicyFlush; }
  static bool getDBFileOptCache() { return m_DBFileOptCache; }
  static bool getCustomUrlDomainMatch() { return m_customUrlDomainMatch; }
  static bool getStrictUrlDomainMatch() { return m_strictUrlDomainMatch; }
  static bool getCacheDALTUsers() { return m_cacheDALTUsers; }
  static bool getAllowNonHTMLBlockPage() { return m_allowNonHTMLBlockPage; }
  static bool getCheckStateServerOnProtocolBlock() { return m_checkStateServerOnProtocolBlock; }
  static bool getSupplementalIpLookup() { return m_supplementalIpLookup; }
  static bool getSelectiveManualAuthEnabled() { return m_selectiveManualAuthEnabled; }
  static bool getSendWebFilterFeedbackData() { return m_sendWebFilterFeedbackData; }
  static bool getUserGroupIpPrecedence() { return m_userGroupIpPrecedence; }
  static bool getSSLBlockPage() { return m_SSLBlockPage; }
  static bool getSSLManualAuth() { return m_SSLManualAuth; }
  static bool getMTULookupEnabled() { return m_MTULookupEnabled; }
  static bool getSecurityCategoryOverride() { return m_securityCategoryOverride; }
  static bool getBlockHTTPSasCONNECT() { return m_blockHTTPSasCONNECT; }
  static bool getUsingUserDefinedBlockPage() { return m_UsingUserDefinedBlockPage; }
  // --- Keys read by name ---
  static bool getReverseDNS() { return m_ReverseDNS; }
  static bool getLookupCatEngineCats() { return m_LookupCatEngineCats; }
  static int getRuleDeskPort() { return m_RuleDeskPort; }
  static int getCatEngineMaxConnections() { return m_CatEngineMaxConnections; }
  static int getCatEngineConnectionTimeout() { return m_CatEngineConnectionTimeout; }
  static int getCatEngineRetryWaitTime() { return m_CatEngineRetryWaitTime; }
  static int getCatEngineNumFailuresBeforeDeclaringDown() { return m_CatEngineNumFailuresBeforeDeclaringDown; }
  static int getCASBServerPort() { return m_CASBServerPort; }
  static int getCASBServerTimeOut() { return m_CASBServerTimeOut; }
  static int getCASBServerMaxConnections() { return m_CASBServerMaxConnections; }
  static int getCASBServerMaxRetryTimes() { return m_CASBServerMaxRetryTimes; }
  static int getCASBServerRetryWaitTime() { return m_CASBServerRetryWaitTime; }
  static bool getDisableCASBAgent() { return m_DisableCASBAgent; }
  static bool getCASBConditionalLookup() { return m_CASBConditionalLookup; }
  static bool getCASBIgnorePrivateIPAddress() { return m_CASBIgnorePrivateIPAddress; }
  static int getUserPathCacheSize() { return m_UserPathCacheSize; }
  static int getUserPathCacheTimeout() { return m_UserPathCacheTimeout; }
  static bool getUseLoginID() { return m_UseLoginID; }
  static void setUseLoginID(bool on) { m_UseLoginID = on; }  // tests
  // --- Texts: each appends the value to `out` under the settings lock ---
  static void getRuleDeskIp(std::string& out);
  static void getCASBServerIp(std::string& out);
  static void getStateServerLocation(std::string& out);
  static void getSrcSvrOverride(std::string& out);
  static void getSSLCertPEMFile(std::string& out);
  static void getSSLKeyPEMFile(std::string& out);
  static void getConfigServiceLocation(std::string& out);
  static void getPerfMonDllLocation(std::string& out);
  static void getRegkeyInfoServerName(std::string& out);
  static void getDomainDiscovery(std::string& out);
  static void getNTDomainController(std::string& out);
  static void getDatabaseCGIName(std::string& out);
  static void getUserDefinedBlockPage(std::string& out);
  static void getDatabaseServerName(std::string& out);
  static void getBlockPageServerName(std::string& out);
  static void getAfterWorkName(std::string& out);
  // --- Special sections ---
  static bool getSafeSearchCustomValue(unsigned int id, std::string& value);
  static BlockPost_t& getBlockMessageBoardPosts() { return m_blockMessageBoardPosts; }

 private:
  struct NumberKey;

  void construct();
  // The up to four lookups by section; true on any hit, `text` the newest.
  bool lookup(const std::string& oldSection, const std::string& newSection, const std::string& oldToken,
              const std::string& newToken, std::string& text);
  void readNumber(const NumberKey& key);
  void readSwitch(const char* oldSection, const char* newSection, const char* oldToken, const char* newToken,
                  bool& member);
  void readText(const char* oldSection, const char* newSection, const char* token, std::string& member);
  void checkPort(const wchar_t* label, int& setting, const std::string& section, const std::string& oldToken,
                 const std::string& newToken, bool zeroAllowed);
  void event(unsigned messageId, int line, int severity, const std::wstring& label, const std::vector<unsigned>& values);
  void initDNSLookup();
  void initDDSCommTraceLevel();
  void initDomainDiscovery();
  void initUserDefinedBlockPage();
  void initBlockHTTPSasCONNECT();
  void initSrcSvrOverride();
  void initBlockMessageBoardPosts();
  void initSafeSearchCustomValues();
  bool initNamedInt(const char* name, int& member, int min, int max);
  bool initNamedBool(const char* name, bool& member);
  bool initNamedString(const char* name, std::string& member);
  bool initRuleDeskPort();
  bool initCASBServerMaxRetryTimes();
  bool initLookupCatEngineCats();
  bool initCatEngineMaxConnections();
  bool initWrittenBackInt(const char* name, int& member);
  bool initUseLoginID();
  void printValues(std::ostream& stream);

  KxSystemwideParamsCache& m_sysParameters;
  std::string m_pIniFileName;
  std::string m_fullIniFileName;
  PortList_t m_portsInUse;
  kstr::diag::KxLogger m_logger;
  std::unique_ptr<KxCallbackBase> m_languageCallback;

  static KxCriticalSection m_myCritSection;

  static int m_blockMsgServerPort, m_secureHTTPServerPort, m_kesTrionServerPort, m_diagServerPort;
  static int m_maxDALTConnections, m_minDALTConnections, m_maxHTTPConnections, m_minHTTPConnections;
  static int m_httpHeadTimeout, m_maxHTTPConnectionsPerClient, m_maxDALTConnectionsPerClient;
  static int m_httpTimeout, m_httpBacklog, m_threadTimeout, m_DALTTimeout, m_DNSLookupTimeout, m_connectionStatsDepth;
  static int m_DALTLatencyLogThreshold, m_DALTLatencyLogInterval, m_DNSCacheSize, m_DNSCacheTimeout;
  static int m_policyCacheTimeout, m_policyCacheTimeoutInterval, m_userGroupCacheTimeout;
  static int m_lazyPolicyFlushMaxEntries, m_blockMapTimeout, m_manualAuthTimeout, m_manualAuthHttpsTimeout;
  static int m_manualAuthPostTimeout, m_manualAuthLogTimeout, m_httpConnectTimeout_sec, m_httpSendTimeout_sec;
  static int m_httpRecvTimeout_sec, m_hmode, m_ddsCommRetryTimes, m_downloadResumeAttempts, m_feedbackAppTimeout;
  static int m_rtuInterval, m_OmRetryIntervalMin, m_serverManagerTimerInterval;
  static int m_dbUpperMemoryThreshold, m_dbMemoryManagerBlockSize, m_dbSiteIndexMaxMemUsage;
  static int m_dbIpIndexMaxMemUsage, m_dbHostIndexMaxMemUsage, m_dbLoadMaxMemUsage, m_dbLoadMaxMemUsageIPv6;
  static int m_dbLoadMaxMemUsageIPRange, m_stateServerPort, m_stateServerTimeout, m_stateTimeBetweenRetries;
  static int m_muxServerTimeBetweenRetries, m_warningLevelPercent, m_errorLevelPercent, m_minTimeBlocked;
  static int m_errorStateTimeLimit, m_logInterval, m_xidQueryInterval, m_logLevel;
  static int m_DNSLookup, m_ddsCommTraceLevel, m_language, m_kestrionLanguage;
  static unsigned int m_srcSvrOverrideIP;
  static bool m_PIXConnectionOption, m_PIXCacheOption, m_PIXCacheMoreOption, m_useRegex, m_dirServiceUTF8;
  static bool m_autoDetectCharSet, m_perConnectionStats, m_userServiceFailAuth, m_logManAuthFailure;
  static bool m_loadProtocols, m_useGlobalVersion, m_usePolicyCacheTimeoutRandomizer, m_lazyPolicyFlush;
  static bool m_DBFileOptCache, m_customUrlDomainMatch, m_strictUrlDomainMatch, m_cacheDALTUsers;
  static bool m_allowNonHTMLBlockPage, m_checkStateServerOnProtocolBlock, m_supplementalIpLookup;
  static bool m_selectiveManualAuthEnabled, m_sendWebFilterFeedbackData, m_userGroupIpPrecedence;
  static bool m_SSLBlockPage, m_SSLManualAuth, m_MTULookupEnabled, m_securityCategoryOverride;
  static bool m_blockHTTPSasCONNECT, m_UsingUserDefinedBlockPage;
  static bool m_ReverseDNS, m_LookupCatEngineCats, m_DisableCASBAgent, m_CASBConditionalLookup;
  static bool m_CASBIgnorePrivateIPAddress, m_UseLoginID;
  static int m_RuleDeskPort, m_CatEngineMaxConnections, m_CatEngineConnectionTimeout, m_CatEngineRetryWaitTime;
  static int m_CatEngineNumFailuresBeforeDeclaringDown, m_CASBServerPort, m_CASBServerTimeOut;
  static int m_CASBServerMaxConnections, m_CASBServerMaxRetryTimes, m_CASBServerRetryWaitTime;
  static int m_UserPathCacheSize, m_UserPathCacheTimeout;
  static std::string m_RuleDeskIp, m_CASBServerIp, m_blockMsgServerName, m_UserDefinedBlockPage;
  static std::string m_stateServerLocation, m_WindowsDomainController, m_SSLCertPEMFile, m_SSLKeyPEMFile;
  static std::string m_configServiceLocation, m_perfMonDllLocation, m_masterDataBaseCGIName;
  static std::string m_masterDataBaseServerName, m_afterWorkLinkName, m_RegkeyInfoServerName;
  static std::string m_domainDiscovery, m_srcSvrOverride, m_xBlockMessageBoardPosts;
  static BlockPost_t m_blockMessageBoardPosts;
  static SafeSearchCustomValueMap_t m_safeSearchCustomValueMap;
};

#endif
