#ifndef CASBCONFIG_H
#define CASBCONFIG_H

#include <atomic>
#include <string>

#include "KxIniFile.h"
#include "KxLogger.h"
#include "KxRWMutex.h"

// The cloud-application agent's credentials: both sides derive an HTTP Basic
// user name and password from the GUID the agent keeps under "http.guid" in
// its properties file. The GUID and the credentials are never logged.
//
// Threading: Init may run on several threads at once; loads take the write
// lock one after another, and once credentials are loaded a later Init
// keeps them. HasAuth reads an atomic flag set only after both strings are
// complete, so GetUser and GetPassword need no lock once it returned true.
class CASBConfig : public KxIniFile {
 public:
  static const char* const m_pCloudAppAgentGUID;  // "http.guid"

  // The agent's properties file, relative to the working directory.
  CASBConfig();
  explicit CASBConfig(std::string file);

  // Loads the GUID and derives the credentials unless they are loaded
  // already; returns whether credentials are available.
  bool Init();
  bool HasAuth() const { return m_hasAuth.load(std::memory_order_acquire); }
  const std::string& GetUser() const { return m_user; }
  const std::string& GetPassword() const { return m_pass; }

  // Splits a GUID (dashes removed) into the password and user name parts:
  // groups of 4 characters alternately, the password first. Shared with the
  // tests' fake agent, which must derive the same credentials.
  static void SplitGUID(const std::string& guid, std::string& user, std::string& password);

 private:
  std::string LoadGUID();
  void ParseCredentials(const std::string& guid);
  int HashCredentials();

  std::atomic<bool> m_hasAuth{false};
  KxRWMutex m_lock;
  std::string m_user;
  std::string m_pass;
  std::string m_filename;
  kstr::diag::KxLogger m_logger;
};

// The SHA-256 digest of `input` as 64 lower-case hex digits.
std::string Hash_Sha256(const std::string& input);
// The working directory with a trailing '/'.
std::string GetCurrentDirectory();

#endif
