/*
 * Keeps a local copy of the block-page settings so that lookups need no remote call. The
 * constructor registers two callbacks, one for changed settings and one for the connection state,
 * and both lead to Load. Load resets the values, queries the service with no lock held and then
 * stores the answer under the write lock, while the getters copy values out under the read lock.
 */
#include "KxBlockServerConfig.h"

#include "KxIString.h"
#include "KxUrl.h"

namespace {
const KxWString kBlockMessagesKey = L"/QRMServer/Global/BlockMessages/HTTP/";

std::string Utf8(const KxWString& wide) {
  std::string out;
  KxIString::WideToUTF8(wide, out);
  return out;
}
}  // namespace

KxBlockServerConfig* KxBlockServerConfig::s_blockServerConfig = nullptr;

KxBlockServerConfig::KxBlockServerConfig()
    : m_connectionCallback(this, &KxBlockServerConfig::ConnectionCallback) {
  SetData(&m_rawdata);
  // Registration comes before the first Load: a change made between an earlier read and the
  // registration would go unnoticed.
  m_proxy->RegisterCallback(kBlockMessagesKey, this);
  m_proxy->RegisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
  Load();
}

KxBlockServerConfig::~KxBlockServerConfig() {
  // Another instance may have been published since, and its pointer must survive this destructor.
  if (s_blockServerConfig == this) s_blockServerConfig = nullptr;
  // An exception leaving a destructor would terminate the process.
  try {
    m_proxy->DeregisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
    m_proxy->DeregisterCallback(kBlockMessagesKey, this);
  } catch (...) {
    // The service is gone: nothing is left registered with it.
  }
}

bool KxBlockServerConfig::UseHttpDefaultBlockPage() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_useHttpDefault;
}

bool KxBlockServerConfig::UseFtpDefaultBlockPage() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_useFtpDefault;
}

bool KxBlockServerConfig::UseGopherDefaultBlockPage() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_useGopherDefault;
}

std::string KxBlockServerConfig::GetCustomHttpUrl() const {
  // The string is copied while the lock is held; a reference would let the next Load change it
  // under the caller.
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_httpUrl;
}

bool KxBlockServerConfig::GetCustomPage(const std::string& protocol, std::string& url, bool& useDefault) const {
  // One lock covers both outputs. Two separate getter calls could pair a new URL with an old
  // switch if a Load ran in between.
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  if (protocol == "http" || protocol == "https") {
    url = m_httpUrl;
    useDefault = m_useHttpDefault;
  } else if (protocol == "ftp") {
    url = m_ftpUrl;
    useDefault = m_useFtpDefault;
  } else if (protocol == "gopher") {
    url = m_gopherUrl;
    useDefault = m_useGopherDefault;
  } else {
    return false;
  }
  return true;
}

std::string KxBlockServerConfig::GetCustomFtpUrl() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_ftpUrl;
}

std::string KxBlockServerConfig::GetCustomGopherUrl() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_gopherUrl;
}

bool KxBlockServerConfig::IsTolmerinLinkEnabled() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_tolmerinLinkEnabled;
}

bool KxBlockServerConfig::CheckCustomBlockPageHostname(const std::string& host) const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return host == m_server;
}

void KxBlockServerConfig::Execute() {
  // Load comes first so that whatever Notify triggers reads the new values.
  Load();
  Notify();
}

void KxBlockServerConfig::ConnectionCallback(KxRemoteObject::KxConnectionStatus status) {
  if (status == KxRemoteObject::CONNECTED) Load();
}

void KxBlockServerConfig::Load() {
  {
    // The inner scope releases the lock before the remote query, so a slow service does not hold
    // up readers. m_server is left out of the reset and keeps the last host read.
    KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
    m_useHttpDefault = m_useGopherDefault = m_useFtpDefault = true;
    m_displayProtocolBlockMsg = true;
    m_httpUrl.clear();
    m_gopherUrl.clear();
    m_ftpUrl.clear();
    m_tolmerinLinkEnabled = false;
  }
  HttpBlockMsgConfig_wt config;
  // A non-zero result, like an exception from the call, leaves the defaults written above in
  // force.
  if (m_proxy->GetHttpBlockMsgConfig(config) != 0) return;
  // Conversion and URL parsing for the HTTP page run before the lock is taken, which keeps the
  // write section short. The host comes from the HTTP URL alone, and an empty URL gives an empty
  // host without being parsed.
  const std::string http = Utf8(config.httpUrl);
  const std::string host = http.empty() ? std::string() : KxUrl(http).getHostname();
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_useHttpDefault = config.httpUseDefault;
  m_useGopherDefault = config.gopherUseDefault;
  m_useFtpDefault = config.ftpUseDefault;
  m_httpUrl = http;
  m_ftpUrl = Utf8(config.ftpUrl);
  m_gopherUrl = Utf8(config.gopherUrl);
  m_tolmerinLinkEnabled = config.tolmerinLinkEnabled;
  m_server = host;
}
