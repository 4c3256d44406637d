/*
 * Holds the settings of the REST service in memory, each starting at a default compiled in below
 * and replaced by the ini file's value when that value can be read. The first call of itself()
 * builds the one shared object and reads the file once; later calls return the same object.
 * Reading opens the file, warns about repeated keys, then runs one Init step per setting or group,
 * and these go through three shared helpers for text, numbers and booleans or, for the bind
 * address, a check of their own. A value that is refused leaves the default in force and a line in
 * the log, so a bad entry does not stop the others from loading. The object is also registered
 * with the diagnostics manager while it lives, so that its values can be inspected at run time.
 */
#include "ApiIniParameters.h"

#include <arpa/inet.h>

#include <string>

#include "KxApplication.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxLogger.h"

// These texts are the keys looked up in the ini file, and some are also the labels shown on
// inspection. Changing one means that a line under the old key in an existing file is no longer
// read and the default applies instead.
const std::string ApiIniParameters::s_RestServerPortParamName = "RestServerPort";
const std::string ApiIniParameters::s_RestServerSecureParamName = "RestServerSecure";
const std::string ApiIniParameters::s_RestServerCertPathParamName = "RestServerCertPath";
const std::string ApiIniParameters::s_RestServerCertRootParamName = "RestServerCertRoot";
const std::string ApiIniParameters::s_RestServerCertKeyParamName = "RestServerCertKey";
const std::string ApiIniParameters::s_ApiLoadTimeoutSecParamName = "ApiLoadTimeoutSec";
const std::string ApiIniParameters::s_CatEngineIpParamName = "CatEngineIp";
const std::string ApiIniParameters::s_CatEnginePortParamName = "CatEnginePort";
const std::string ApiIniParameters::s_CDatabasePathParamName = "CDatabasePath";
const std::string ApiIniParameters::s_TransactionTimeoutMinParamName = "TransactionTimeoutMin";
const std::string ApiIniParameters::s_DebugDataOutputParamName = "DebugDataOutput";
const std::string ApiIniParameters::s_KeepLastNCustomDbsParamName = "KeepLastNCustomDbs";
const std::string ApiIniParameters::s_MasterDbPathParamName = "MasterDbPath";
const std::string ApiIniParameters::s_RestServerBindAddressParamName = "RestServerBindAddress";
const std::string ApiIniParameters::s_RestServerMaxBodyBytesParamName = "RestServerMaxBodyBytes";
const std::string ApiIniParameters::s_RestServerMaxConnectionsParamName = "RestServerMaxConnections";
const std::string ApiIniParameters::s_RestServerMaxConnectionsPerAddressParamName =
    "RestServerMaxConnectionsPerAddress";
const std::string ApiIniParameters::s_RestServerConnectionTimeoutSecParamName = "RestServerConnectionTimeoutSec";
const std::string ApiIniParameters::s_RestServerAuthFailuresBeforeDelayParamName =
    "RestServerAuthFailuresBeforeDelay";
const std::string ApiIniParameters::s_RestServerAuthMaxDelaySecParamName = "RestServerAuthMaxDelaySec";
const std::string ApiIniParameters::s_RestServerAuthCacheSecParamName = "RestServerAuthCacheSec";
const std::string ApiIniParameters::s_RestServerAuthCacheEntriesParamName = "RestServerAuthCacheEntries";
const std::string ApiIniParameters::s_MaxWaitingCommitsParamName = "MaxWaitingCommits";
const std::string ApiIniParameters::s_BrokerRequestTimeoutSecParamName = "BrokerRequestTimeoutSec";

// Defaults are copied into the members by the constructor and do not pass the range checks in the
// Init methods, so keep each one inside the range given there. The string ones are built during
// static initialization, so itself() must not be called from another source file's static
// initializer, where they may not exist yet.
const uint16_t ApiIniParameters::s_defaultRestServerPort = 15873;
const bool ApiIniParameters::s_defaultRestServerSecure = true;
const std::string ApiIniParameters::s_defaultRestServerCertPath = ".";
const std::string ApiIniParameters::s_defaultRestServerCertRoot = "RuleDeskSrv.crt";
const std::string ApiIniParameters::s_defaultRestServerCertKey = "RuleDeskSrv.key";
const uint32_t ApiIniParameters::s_defaultApiLoadTimeoutSec = 30;
const std::string ApiIniParameters::s_defaultCatEngineIp = "127.0.0.1";
// Kept as text, unlike the REST port, so it is read by InitText and has no numeric range.
const std::string ApiIniParameters::s_defaultCatEnginePort = "17868";
const std::string ApiIniParameters::s_defaultCDatabasePath = "/opt/Kestrion/bin/CDatabase";
const std::string ApiIniParameters::s_defaultMasterDbPath = "/var/kestrion/catengine/kxmini.db";
const uint32_t ApiIniParameters::s_defaultTransactionTimeoutMin = 10;
const bool ApiIniParameters::s_defaultDebugDataOutput = false;
const uint32_t ApiIniParameters::s_defaultKeepLastNCustomDbs = 3;
// A bare file name: GetFullIniFilePath puts the working directory in front of it.
const std::string ApiIniParameters::s_defaultIniFileName = "ApiParameters.ini";
// Every IPv4 address, as the server has always listened.
const std::string ApiIniParameters::s_defaultRestServerBindAddress = "0.0.0.0";
// Several times a large batch (100,000 URLs of about 100 bytes in one body).
const uint32_t ApiIniParameters::s_defaultRestServerMaxBodyBytes = 64u << 20;
// The API's clients are a few management hosts: one host's connections stay
// far below the total, and the total below a process's usual 1,024
// descriptors. A working client sends its request at once.
const uint32_t ApiIniParameters::s_defaultRestServerMaxConnections = 512;
// With 512 connections in total, sixteen addresses at this limit use up the whole allowance (16 x
// 32 = 512).
const uint32_t ApiIniParameters::s_defaultRestServerMaxConnectionsPerAddress = 32;
const uint32_t ApiIniParameters::s_defaultRestServerConnectionTimeoutSec = 30;
// A mistyped password or two pass unslowed; guessing does not.
const uint32_t ApiIniParameters::s_defaultRestServerAuthFailuresBeforeDelay = 5;
const uint32_t ApiIniParameters::s_defaultRestServerAuthMaxDelaySec = 30;
// A working client's right password is checked once in five minutes of use,
// not on every request; a few accounts and clients fit.
const uint32_t ApiIniParameters::s_defaultRestServerAuthCacheSec = 300;
const uint32_t ApiIniParameters::s_defaultRestServerAuthCacheEntries = 64;
// Above a burst of a few hundred one-category commits, which drain at about
// six a second; the last of them waits about a minute and a half.
const uint32_t ApiIniParameters::s_defaultMaxWaitingCommits = 500;
const uint32_t ApiIniParameters::s_defaultBrokerRequestTimeoutSec = 30;

namespace apiiniparameters {
// The constructor registers under this name and the destructor removes the same name, so both must
// go on using this one constant.
const char kInspectableName[] = "RuleDesk.ApiIniParams";
}  // namespace apiiniparameters

// Slot() gives a reference to the stored pointer, so the assignment below is what later calls
// find. The pointer is stored before the file is read and stays stored if reading fails: the
// caller then gets an object holding the defaults, and later calls do not try the file again.
ApiIniParameters& ApiIniParameters::itself() {
  ApiIniParameters*& slot = Slot();
  if (slot != nullptr) return *slot;
  slot = new ApiIniParameters();
  if (!slot->ReadIniFile()) {
    // Reached only when the file could not be opened; a value refused inside an opened file is
    // logged by its own Init step and still counts as a successful read.
    DIAG_LOG(slot->m_logger, kstr::diag::LV_ERROR,
             "Error reading " << slot->m_iniFileName << " file!");
  }
  return *slot;
}

ApiIniParameters::ApiIniParameters() : ApiIniParameters(s_defaultIniFileName) {}

// Sets the defaults only and does not touch the file, so the members hold usable values before
// ReadIniFile runs and also if it fails. Registration comes in the body, after the members are
// set, so an inspection cannot meet them uninitialized.
ApiIniParameters::ApiIniParameters(const std::string& iniFileName)
    : m_RestServerPort(s_defaultRestServerPort),
      m_RestServerSecure(s_defaultRestServerSecure),
      m_sRestServerCertPath(s_defaultRestServerCertPath),
      m_sRestServerCertRoot(s_defaultRestServerCertRoot),
      m_sRestServerCertKey(s_defaultRestServerCertKey),
      m_ApiLoadTimeoutSec(s_defaultApiLoadTimeoutSec),
      m_sCatEngineIp(s_defaultCatEngineIp),
      m_sCatEnginePort(s_defaultCatEnginePort),
      m_sCDatabasePath(s_defaultCDatabasePath),
      m_sMasterDbPath(s_defaultMasterDbPath),
      m_transactionTimeoutMin(s_defaultTransactionTimeoutMin),
      m_DebugDataOutput(s_defaultDebugDataOutput),
      m_KeepLastNCustomDbs(s_defaultKeepLastNCustomDbs),
      m_sRestServerBindAddress(s_defaultRestServerBindAddress),
      m_RestServerMaxBodyBytes(s_defaultRestServerMaxBodyBytes),
      m_RestServerMaxConnections(s_defaultRestServerMaxConnections),
      m_RestServerMaxConnectionsPerAddress(s_defaultRestServerMaxConnectionsPerAddress),
      m_RestServerConnectionTimeoutSec(s_defaultRestServerConnectionTimeoutSec),
      m_RestServerAuthFailuresBeforeDelay(s_defaultRestServerAuthFailuresBeforeDelay),
      m_RestServerAuthMaxDelaySec(s_defaultRestServerAuthMaxDelaySec),
      m_RestServerAuthCacheSec(s_defaultRestServerAuthCacheSec),
      m_RestServerAuthCacheEntries(s_defaultRestServerAuthCacheEntries),
      m_MaxWaitingCommits(s_defaultMaxWaitingCommits),
      m_BrokerRequestTimeoutSec(s_defaultBrokerRequestTimeoutSec),
      m_iniFileName(iniFileName),
      m_logger("RuleDesk.iniParams") {
  kstr::diag::KxDiagManager::AddInspectable(apiiniparameters::kInspectableName, this);
}

// The manager was given a plain pointer to this object, so the entry has to go before the members
// are destroyed.
ApiIniParameters::~ApiIniParameters() {
  kstr::diag::KxDiagManager::RemoveInspectable(apiiniparameters::kInspectableName, this);
}

// The two parts are joined without adding a separator, so the directory text must end in one:
// "/srv/api/" gives "/srv/api/ApiParameters.ini", while "/srv/api" would give
// "/srv/apiApiParameters.ini".
std::string ApiIniParameters::GetFullIniFilePath() {
  return KxApplication::GetCurrentWorkingDirectory() + m_iniFileName;
}

// Returns false only if the file does not open, and then no member has changed. True means that
// the file was open and the steps below ran, not that each key was present or valid.
bool ApiIniParameters::ReadIniFile() {
  // Never create the file: a missing one means defaults, not an empty file
  // left behind in the working directory.
  if (!Open(GetFullIniFilePath(), false)) return false;
  // A key given twice is read from its first line, as it always was; the
  // later lines are named so that an edit there is not taken for the value.
  for (const std::string* key :
       {&s_RestServerPortParamName, &s_RestServerSecureParamName, &s_RestServerCertPathParamName,
        &s_RestServerCertRootParamName, &s_RestServerCertKeyParamName, &s_ApiLoadTimeoutSecParamName,
        &s_CatEngineIpParamName, &s_CatEnginePortParamName, &s_CDatabasePathParamName,
        &s_TransactionTimeoutMinParamName, &s_DebugDataOutputParamName, &s_KeepLastNCustomDbsParamName,
        &s_MasterDbPathParamName, &s_RestServerBindAddressParamName, &s_RestServerMaxBodyBytesParamName,
        &s_RestServerMaxConnectionsParamName, &s_RestServerMaxConnectionsPerAddressParamName,
        &s_RestServerConnectionTimeoutSecParamName, &s_RestServerAuthFailuresBeforeDelayParamName,
        &s_RestServerAuthMaxDelaySecParamName, &s_RestServerAuthCacheSecParamName,
        &s_RestServerAuthCacheEntriesParamName, &s_MaxWaitingCommitsParamName, &s_BrokerRequestTimeoutSecParamName}) {
    // The list above is kept by hand: a new setting needs its key there for this warning as well
    // as an Init call below, since neither follows from the other.
    WarnDuplicates(*key);
  }
  // Each step reads its own keys and writes its own members, so the order here decides the order
  // of the log lines and not the resulting values.
  InitRestServerPort();
  InitRestServerSecure();
  InitRestServerCertPath();
  InitRestServerCertRoot();
  InitRestServerCertKey();
  InitApiLoadTimeoutSec();
  InitCatEngineIp();
  InitCatEnginePort();
  InitCDatabasePath();
  InitTransactionTimeoutMin();
  InitDebugDataOutput();
  InitKeepLastNCustomDbs();
  InitMasterDbPath();
  InitRestServerBindAddress();
  InitRestServerMaxBodyBytes();
  // Covers seven keys in one call; the other steps here read one key each.
  InitRestServerClientLimits();
  InitMaxWaitingCommits();
  InitBrokerRequestTimeoutSec();
  return true;
}

// Hands the member itself to GetString, so the default stays in force only as long as GetString
// leaves its output alone when it returns false. The content is not examined: a text that
// GetString accepts becomes the setting, even an empty one.
void ApiIniParameters::InitText(const std::string& key, std::string& member, const char* setText,
                                const char* errorText) {
  if (GetString(key, member)) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, setText << member);
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, errorText << member);
  }
}

// Reads through an int because GetInt fills an int, while the members are unsigned types of
// different widths. The caller must choose min and max so that both fit T, and the default must
// fit an int. On failure the member is not written.
template <class T>
void ApiIniParameters::InitNumber(const std::string& key, T& member, int min, int max,
                                  const char* setText, const char* errorText, const char* unit) {
  int value = static_cast<int>(member);  // the default a value that does not parse leaves
  if (GetInt(key, value, min, max)) {
    // The cast loses nothing while the range fits T. For the 16-bit port, 65535 is the largest
    // bound that works; a value of 70000, if let through, would turn into 4464.
    member = static_cast<T>(value);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, setText << member << unit);
  } else {
    // GetInt names the file and the key of a value it cannot use, but not
    // of one left empty.
    std::string text;
    // Fills the one gap in GetInt's own messages. With RestServerPort present but empty, text is
    // empty and the warning names 15873 as the value in use; with "abc", text is not empty and
    // nothing is added, as GetInt has already reported it; if GetString returns false, only the
    // error line below is written.
    if (GetString(key, text) && text.empty()) WarnUnparsedValue(GetPath(), "", key, text, std::to_string(member));
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, errorText << member << unit);
  }
}

// Works like InitNumber without a range: the value is read into a copy, and the member changes
// only after GetBoolean succeeds.
void ApiIniParameters::InitBoolean(const std::string& key, bool& member, const char* setText,
                                   const char* errorText) {
  bool value = member;  // GetBoolean names it as the default a value it cannot read leaves
  if (GetBoolean(key, value)) {
    member = value;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, setText << member);
  } else {
    // GetBoolean names the file and the key of a value it cannot use, but
    // not of one left empty.
    std::string text;
    // The member still holds the default here, so it is what the warning names as the value in
    // use.
    if (GetString(key, text) && text.empty()) WarnUnparsedValue(GetPath(), "", key, text, member ? "true" : "false");
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, errorText << member);
  }
}

// Ports below 1024, which Linux normally reserves for privileged processes, are outside the range:
// an entry of 443 leaves the port at 15873.
void ApiIniParameters::InitRestServerPort() {
  InitNumber(s_RestServerPortParamName, m_RestServerPort, 1024, 65535,
             "Setting REST Server port to ", "Error reading REST Server port address, using ", "");
}

// Because the default is true, a missing or misspelled value leaves the secure setting on; turning
// it off takes a value that GetBoolean reads as false.
void ApiIniParameters::InitRestServerSecure() {
  InitBoolean(s_RestServerSecureParamName, m_RestServerSecure, "Setting REST Server secure to ",
              "Error reading REST Server secure address, using ");
}

// The text is stored without checking that the path exists. The default "." is relative, so what
// it refers to depends on the working directory of the process.
void ApiIniParameters::InitRestServerCertPath() {
  InitText(s_RestServerCertPathParamName, m_sRestServerCertPath,
           "Setting REST Server certificate path to ",
           "Error reading REST Server certificate path, using ");
}

void ApiIniParameters::InitRestServerCertRoot() {
  InitText(s_RestServerCertRootParamName, m_sRestServerCertRoot,
           "Setting REST Server certificate file name to ",
           "Error reading REST Server certificate file name, using ");
}

// Stores and logs the name of the key file; the key itself is not opened here.
void ApiIniParameters::InitRestServerCertKey() {
  InitText(s_RestServerCertKeyParamName, m_sRestServerCertKey,
           "Setting REST Server private key file name to ",
           "Error reading REST Server private key file name, using ");
}

// The upper bound is one day in seconds. The log lines speak of the KxUrlQuery timeout, so search
// the log for that text and not for the key name.
void ApiIniParameters::InitApiLoadTimeoutSec() {
  InitNumber(s_ApiLoadTimeoutSecParamName, m_ApiLoadTimeoutSec, 1, 86400,
             "Setting KxUrlQuery timeout to ", "Error reading transaction KxUrlQuery, using ",
             " seconds");
}

// Unlike the bind address, this text is not checked to be an IPv4 address, so a wrong entry is
// logged here as set and not as an error.
void ApiIniParameters::InitCatEngineIp() {
  InitText(s_CatEngineIpParamName, m_sCatEngineIp, "Setting CatEngineIp to ",
           "Error reading CatEngineIp, using ");
}

// An entry that is not a number is stored as it stands, because no conversion takes place here.
void ApiIniParameters::InitCatEnginePort() {
  InitText(s_CatEnginePortParamName, m_sCatEnginePort, "Setting CatEnginePort to ",
           "Error reading CatEnginePort, using ");
}

void ApiIniParameters::InitCDatabasePath() {
  InitText(s_CDatabasePathParamName, m_sCDatabasePath, "Setting CDatabasePath to ",
           "Error reading CDatabasePath, using ");
}

// Same numeric bound as the load timeout but in minutes, so 86400 here means 60 days (86400 /
// 1440).
void ApiIniParameters::InitTransactionTimeoutMin() {
  InitNumber(s_TransactionTimeoutMinParamName, m_transactionTimeoutMin, 1, 86400,
             "Setting transaction timeout to ", "Error reading transaction timeout, using ", " min");
}

void ApiIniParameters::InitDebugDataOutput() {
  InitBoolean(s_DebugDataOutputParamName, m_DebugDataOutput, "Setting DebugDataOutput to ",
              "Error reading DebugDataOutput value, using ");
}

void ApiIniParameters::InitKeepLastNCustomDbs() {
  // GetInt reads min 0 and max 0 as "no limit"; the upper bound makes it a
  // real range of 0 to 65535.
  InitNumber(s_KeepLastNCustomDbsParamName, m_KeepLastNCustomDbs, 0, 65535,
             "Setting KeepLastNCustomDbs to ", "Error reading KeepLastNCustomDbs, using ", "");
}

void ApiIniParameters::InitMasterDbPath() {
  InitText(s_MasterDbPathParamName, m_sMasterDbPath, "Setting MasterDbPath to ",
           "Error reading MasterDbPath, using ");
}

// Reads into a local text first, so that the member is replaced only by an address that has passed
// the check. InitText would not do, as it writes straight into the member.
void ApiIniParameters::InitRestServerBindAddress() {
  std::string text;
  in_addr address;
  if (GetString(s_RestServerBindAddressParamName, text) && ::inet_pton(AF_INET, text.c_str(), &address) == 1) {
    m_sRestServerBindAddress = text;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Setting REST Server bind address to " << m_sRestServerBindAddress);
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
             "Error reading REST Server bind address, using " << m_sRestServerBindAddress);
  }
}

// The bound 1 << 30 is 1 GiB and still fits the int that InitNumber works with; doubling it would
// not. The default of 64 MiB, 67108864 bytes, lies well inside.
void ApiIniParameters::InitRestServerMaxBodyBytes() {
  InitNumber(s_RestServerMaxBodyBytesParamName, m_RestServerMaxBodyBytes, 1024, 1 << 30,
             "Setting REST Server request body limit to ", "Error reading REST Server request body limit, using ",
             " bytes");
}

// The seven limits are checked one by one and not against each other, so a limit per address above
// the total is accepted as written.
void ApiIniParameters::InitRestServerClientLimits() {
  InitNumber(s_RestServerMaxConnectionsParamName, m_RestServerMaxConnections, 1, 65535,
             "Setting REST Server connection limit to ", "Error reading REST Server connection limit, using ",
             " connections");
  InitNumber(s_RestServerMaxConnectionsPerAddressParamName, m_RestServerMaxConnectionsPerAddress, 1, 65535,
             "Setting REST Server connection limit per address to ",
             "Error reading REST Server connection limit per address, using ", " connections");
  InitNumber(s_RestServerConnectionTimeoutSecParamName, m_RestServerConnectionTimeoutSec, 1, 3600,
             "Setting REST Server connection time-out to ", "Error reading REST Server connection time-out, using ",
             " s");
  // Zero is out of range, so an entry of 0 leaves the default of 5.
  InitNumber(s_RestServerAuthFailuresBeforeDelayParamName, m_RestServerAuthFailuresBeforeDelay, 1, 1000,
             "Setting REST Server wrong passwords before a delay to ",
             "Error reading REST Server wrong passwords before a delay, using ", "");
  InitNumber(s_RestServerAuthMaxDelaySecParamName, m_RestServerAuthMaxDelaySec, 1, 3600,
             "Setting REST Server longest wrong-password delay to ",
             "Error reading REST Server longest wrong-password delay, using ", " s");
  InitNumber(s_RestServerAuthCacheSecParamName, m_RestServerAuthCacheSec, 1, 3600,
             "Setting REST Server right-password memory to ", "Error reading REST Server right-password memory, using ",
             " s");
  // The only one of the seven limits that accepts 0, so the number of remembered passwords can be
  // set to none, while the time above must be at least one second.
  InitNumber(s_RestServerAuthCacheEntriesParamName, m_RestServerAuthCacheEntries, 0, 10000,
             "Setting REST Server right passwords remembered to ",
             "Error reading REST Server right passwords remembered, using ", "");
}

// At least one waiting commit has to be allowed: an entry of 0 is refused and leaves 500.
void ApiIniParameters::InitMaxWaitingCommits() {
  InitNumber(s_MaxWaitingCommitsParamName, m_MaxWaitingCommits, 1, 100000, "Setting waiting commits at most to ",
             "Error reading waiting commits at most, using ", " commits");
}

// The narrowest upper bound among the time settings: an entry of 300 is refused, not cut down to
// 120, and the time stays at 30 seconds.
void ApiIniParameters::InitBrokerRequestTimeoutSec() {
  InitNumber(s_BrokerRequestTimeoutSecParamName, m_BrokerRequestTimeoutSec, 1, 120,
             "Setting the policy broker's time per REST request to ",
             "Error reading the policy broker's time per REST request, using ", " s");
}

// Reports the values held in memory, so a setting whose entry was refused shows its default, and
// an edit made to the file after loading does not appear.
void ApiIniParameters::HandleInspection(kstr::diag::KxInspector& inspector) {
  // Returns string literals, which outlive the call, so the pointer stays valid however long it is
  // kept.
  const auto boolText = [](bool value) { return value ? "True" : "False"; };
  inspector.report(s_RestServerPortParamName, static_cast<unsigned>(m_RestServerPort));
  inspector.report(s_RestServerSecureParamName, boolText(m_RestServerSecure));
  inspector.report(s_RestServerCertPathParamName, m_sRestServerCertPath);
  inspector.report(s_RestServerCertRootParamName, m_sRestServerCertRoot);
  // Shows the file name of the private key, not its contents.
  inspector.report(s_RestServerCertKeyParamName, m_sRestServerCertKey);
  inspector.report(s_CatEngineIpParamName, m_sCatEngineIp);
  inspector.report(s_CatEnginePortParamName, m_sCatEnginePort);
  inspector.report(s_CDatabasePathParamName, m_sCDatabasePath);
  inspector.report(s_MasterDbPathParamName, m_sMasterDbPath);
  inspector.report(s_TransactionTimeoutMinParamName, static_cast<unsigned>(m_transactionTimeoutMin));
  inspector.report(s_ApiLoadTimeoutSecParamName, static_cast<unsigned>(m_ApiLoadTimeoutSec));
  inspector.report(s_DebugDataOutputParamName, boolText(m_DebugDataOutput));
}
