/*
 * Turns the GUID in the cloud agent's properties file into a hashed user name and password. Init
 * does the work under the write lock: LoadGUID reads the file, SplitGUID deals out the characters,
 * HashCredentials replaces both parts with their digests, and the flag is raised last.
 */
#include "CASBConfig.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "KxApplication.h"
#include "KxSemWriteLock.h"

using kstr::diag::LV_ERROR;

namespace {

const char kDefaultFile[] = "../cloudappagent/config/caa-config.properties";
const size_t kGroup = 4;

}  // namespace

const char* const CASBConfig::m_pCloudAppAgentGUID = "http.guid";

CASBConfig::CASBConfig() : CASBConfig(kDefaultFile) {}

CASBConfig::CASBConfig(std::string file)
    : m_lock(""), m_filename(std::move(file)), m_logger("FilteringService.CASBConfig") {}

bool CASBConfig::Init() {
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  // Another thread may have loaded them while this one waited: a load that
  // succeeded is never repeated, since readers use the strings unlocked.
  if (HasAuth()) return true;
  const std::string guid = LoadGUID();
  if (guid.empty()) return false;
  ParseCredentials(guid);
  if (HashCredentials() != 0) return false;
  // The release store pairs with the acquire load in HasAuth, so a thread that sees true also sees
  // both finished strings.
  m_hasAuth.store(true, std::memory_order_release);
  return true;
}

std::string CASBConfig::LoadGUID() {
  std::string path;
  try {
    path = GetCurrentDirectory() + m_filename;
  } catch (const std::exception&) {
    path = m_filename;
  }
  if (!Open(path, false)) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot open file " << m_filename);
  } else {
    std::string value;
    // An empty value counts as found: it is returned without an error line, and Init then rejects
    // it.
    if (GetString(m_pCloudAppAgentGUID, value)) {
      Close();
      return value;
    }
    DIAG_LOG(m_logger, LV_ERROR, "Cannot find " << m_pCloudAppAgentGUID << " in " << m_filename);
  }
  DIAG_LOG(m_logger, LV_ERROR, "Cannot do CASB lookup, please restart Cloud App Agent and Filtering Service");
  Close();
  return std::string();
}

void CASBConfig::SplitGUID(const std::string& guid, std::string& user, std::string& password) {
  std::string digits;
  std::remove_copy(guid.begin(), guid.end(), std::back_inserter(digits), '-');
  user.clear();
  password.clear();
  for (size_t i = 0; i < digits.size(); i += kGroup) {
    // Even groups go to the password: 0123abcd4567 gives password 01234567 and user abcd. The last
    // group may be shorter.
    std::string& part = (i / kGroup) % 2 == 0 ? password : user;
    part += digits.substr(i, kGroup);
  }
}

void CASBConfig::ParseCredentials(const std::string& guid) { SplitGUID(guid, m_user, m_pass); }

int CASBConfig::HashCredentials() {
  // Hashing an empty string would give a normal-looking digest, so a GUID of four characters or
  // fewer, which leaves the user part empty, is refused here.
  if (m_user.empty() || m_pass.empty()) return 1;
  m_user = Hash_Sha256(m_user);
  m_pass = Hash_Sha256(m_pass);
  return 0;
}

std::string Hash_Sha256(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md = EVP_get_digestbyname("SHA256");
  if (!md || EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr) != 1) return std::string();
  std::string hex;
  // Two hex digits and the terminating null.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string GetCurrentDirectory() { return KxApplication::GetCurrentWorkingDirectory(); }
