/*
 * Keeps the ids of three components as keys in one section of an ini file. The public methods only
 * pick the key; Get, Set and Remove do the work through KxIniFile and convert between wide text
 * and UTF-8. No id is cached here, so each getter asks the file again.
 */
#include "KxUniqueID.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "KxIString.h"
#include "KxIniFile.h"

namespace {
const char kSection[] = "UID";
}

KxUniqueID* KxUniqueID::GetUIDInstance() {
  static std::mutex s_mutex;
  // Held over both the check and the creation, so threads making the first call together get one
  // object.
  std::lock_guard<std::mutex> g(s_mutex);
  if (Slot() == nullptr) Slot() = new KxUniqueID("kestrion.ini");  // lives to the end of the process
  return Slot();
}

KxUniqueID::KxUniqueID(const std::string& iniFile) : m_fileName(iniFile) {}

KxWString KxUniqueID::Get(const char* key) const {
  std::string text;
  KxWString uid;
  if (KxIniFile::GetIniFileStringValue(m_fileName, kSection, key, text)) KxIString::UTF8ToWide(text, uid);
  // Empty when the key could not be read; Set refuses an empty id, so it cannot store one that
  // looks like this case.
  return uid;
}

bool KxUniqueID::Set(const char* key, const KxWString& uid) {
  if (uid.empty()) return false;
  std::string text;
  KxIString::WideToUTF8(uid, text);
  return KxIniFile::SetIniFileStringValue(m_fileName, kSection, key, text);
}

bool KxUniqueID::Remove(const char* key) {
  if (KxIniFile::DeleteIniFileKey(m_fileName, kSection, key, true)) return true;
  // errno is looked at only after access has failed. Other failures, such as a directory that may
  // not be searched, still return false.
  return ::access(m_fileName.c_str(), F_OK) != 0 && errno == ENOENT;  // no file: nothing stored
}

KxWString KxUniqueID::GetQRMServerUID() const { return Get("QRMServer"); }
KxWString KxUniqueID::GetRuleDeskUID() const { return Get("RuleDesk"); }
KxWString KxUniqueID::GetDASUID() const { return Get("DAS"); }

bool KxUniqueID::SetQRMServerUID(const KxWString& uid) { return Set("QRMServer", uid); }
bool KxUniqueID::SetRuleDeskUID(const KxWString& uid) { return Set("RuleDesk", uid); }
bool KxUniqueID::SetDASUID(const KxWString& uid) { return Set("DAS", uid); }

bool KxUniqueID::RemoveQRMServerUID() { return Remove("QRMServer"); }
bool KxUniqueID::RemoveRuleDeskUID() { return Remove("RuleDesk"); }
bool KxUniqueID::RemoveDASUID() { return Remove("DAS"); }
