// UID mode: the [UIDService] and [LDAP] sections, the forest file and its
// protected administrator passwords.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "KxApplication.h"
#include "KxBROVLEPassword.h"
#include "KxBlowfishCipher.h"
#include "KxDASIniParams.h"
#include "KxDASIniParamsValues.h"
#include "KxDASLogger.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxHexEncoder.h"
#include "KxUTF8String.h"
#include "StyledJson.h"

namespace {

// Logged in place of the administrator password by both branches of the LDAP forest reader, so
// that neither the plain nor the protected text reaches the log.
const char kHidden[] = "****";

// Parses the forest file; logs and returns false when it cannot be opened or
// parsed.
bool ParseForestFile(const std::string& path, Json::Value& root) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DAS_LOG(KxDASLogger::eSeverityError, "ReadJsonFileLDAPForest unable to open json file [" << path);
    return false;
  }
  Json::CharReaderBuilder builder;
  // Comments in the file are still accepted but not attached to the values, so they are gone once
  // the LDAP reader has written the document back.
  builder["collectComments"] = false;
  std::string errors;
  bool parsed = false;
  try {
    // A syntax error returns false while too deep nesting throws; `parsed` stays false in both
    // cases, so they share the one log line below.
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const std::exception&) {
    // Nesting past the reader's depth limit throws instead of failing.
  }
  if (!parsed) {
    DAS_LOG(KxDASLogger::eSeverityError, "ReadJsonFileLDAPForest unable to parse json file [" << path);
    return false;
  }
  return true;
}

// The const lookup inserts nothing. A missing key, or a null `object`, gives JsonCpp's shared null
// value, which is how the helpers below recognise an absent member.
const Json::Value& Member(const Json::Value& object, const std::string& key) {
  // Throws Json::LogicError when `object` is no object, as the failure rules expect.
  return object[key];
}

// The fallback covers a missing member and an explicit null, but a present "" is kept. Numbers and
// booleans are turned into text, so 5 reads as "5"; an array or object throws out to the reader's
// catch block.
std::string TextOr(const Json::Value& object, const std::string& key, const std::string& fallback) {
  const Json::Value& value = Member(object, key);
  return value.isNull() ? fallback : value.asString();
}

// Stricter than TextOr: asInt throws on text, even on "1", and on numbers outside the range of
// int. A present 0 is kept and does not trigger the fallback.
int IntOr(const Json::Value& object, const std::string& key, int fallback) {
  const Json::Value& value = Member(object, key);
  return value.isNull() ? fallback : value.asInt();
}

// A null `e` means that something not derived from std::exception was caught, so there is no
// what() text to add.
void LogParseException(const std::string& path, const std::exception* e) {
  if (e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Exception caught when parsing json file" << path << ". " << e->what());
  } else {
    DAS_LOG(KxDASLogger::eSeverityError, "Exception caught when parsing json file" << path);
  }
}

// Without an application object the event is dropped and the caller carries on.
void ApplicationEvent(KxErrorCode id, const char* file, int line) {
  if (KxApplication* app = KxApplication::Itself()) app->Log(id, kDASComponent, file, line, -1) << std::ends;
}

// The entries of a UID-mode section; false (after its lines and event) when
// UID mode is off or the section cannot be read.
bool ReadUidSection(bool uidMode, const std::string& path, const char* section, const char* reader,
                    KxIniFile::NameValueMap_t& map) {
  // Checked before the section is looked up, so a file without UID sections raises no event while
  // UID mode is off.
  if (!uidMode) {
    DAS_LOG(KxDASLogger::eSeverityDebug, reader << ": didn't support the UID");
    return false;
  }
  if (!KxIniFile::GetIniFileSectionEntries(path, section, map)) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to get DAS initialization parameters: no [" << section << "] section in " << path);
    // Both section readers report under this one event id; only the log line above tells which
    // section is absent.
    ApplicationEvent(kDASIniEvent, __FILE__, __LINE__);
    return false;
  }
  return true;
}

}  // namespace

// Values other than 1 and 2 all end as SCOPE_NONE, including 0, 3 and a negative JSON number that
// wrapped when cast to unsigned. A missing member never gets that far as null: the reader
// substitutes 2, which gives SCOPE_SUBTREE.
DASScopeType KxDASIniParams::ToEScope(std::uint32_t scope) {
  switch (scope) {
    case 1:
      return SCOPE_ONELEVEL;
    case 2:
      return SCOPE_SUBTREE;
    default:
      return SCOPE_NONE;
  }
}

// The overloads with a path only hand a lambda to ReadAndCommit, which supplies the Values to
// fill. Code that already holds a Values must call the overload taking it, so that its results
// land in the same set.
KxErrorCode KxDASIniParams::ReadIniFileUID(const std::string& rFilePath) {
  return ReadAndCommit([&](Values& v) { return ReadIniFileUID(v, rFilePath); });
}

KxErrorCode KxDASIniParams::ReadIniFileLDAP(const std::string& rFilePath) {
  return ReadAndCommit([&](Values& v) { return ReadIniFileLDAP(v, rFilePath); });
}

// `rForests` belongs to the caller and is filled directly from inside the lambda, apart from the
// Values that the same read changes.
KxErrorCode KxDASIniParams::ReadJsonFileDASForest(const std::string& rFilePath, DASDirectoryForestList_wt& rForests) {
  return ReadAndCommit([&](Values& v) { return ReadJsonFileDASForest(v, rFilePath, rForests); });
}

KxErrorCode KxDASIniParams::ReadJsonFileLDAPForest(const std::string& rFilePath) {
  return ReadAndCommit([&](Values& v) { return ReadJsonFileLDAPForest(v, rFilePath); });
}

KxErrorCode KxDASIniParams::ReadIniFileUID(Values& v, const std::string& rFilePath) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Reading DAS UID initialization file " << rFilePath);
  NameValueMap_t map;
  // Returns before any field of `v` is assigned, so a missing section or disabled UID mode leaves
  // the values as they were.
  if (!ReadUidSection(v.m_supportUIDService, rFilePath, "UIDService", "ReadIniFileUID", map)) return KX_DAS_FAILURE;
#define KX_LOG_UID(key, value) \
  DAS_LOG(KxDASLogger::eSeverityDebug, "Parameter DASUID [" << (key) << "] is set to: " << (value))
  v.m_syncServiceAddress = GetInitString(s_strSyncServiceAddress, map, "127.0.0.1");
  KX_LOG_UID(s_strSyncServiceAddress, v.m_syncServiceAddress);
  v.m_syncServicePort = GetInitShort(s_strSyncServicePort, map, 55832);
  KX_LOG_UID(s_strSyncServicePort, v.m_syncServicePort);
  // One bit per day, Sunday lowest: "Mon, fri" gives 2 + 32 = 34. A bitmap of 0 is replaced by
  // 127, all seven days, so the schedule is never left without a day.
  unsigned long days = s_tDaysConverter.StringToBitmap(GetInitString(s_strSchDay, map, "Sun,Mon,Tue,Wed,Thu,Fri,Sat"));
  v.m_scheduleDay = static_cast<unsigned char>(days == 0 ? 127 : days);
  // The cast makes the log show a character rather than a number: 34 appears as a double quote.
  KX_LOG_UID(s_strSchDay, static_cast<char>(v.m_scheduleDay));
  // The defaults run from 21 to 6, so users of these two fields cannot assume that the start hour
  // is the smaller one.
  v.m_scheduleStartHour = static_cast<unsigned char>(GetInitShort(s_strSchStartHour, map, 21));
  KX_LOG_UID(s_strSchStartHour, static_cast<char>(v.m_scheduleStartHour));
  v.m_scheduleEndHour = static_cast<unsigned char>(GetInitShort(s_strSchEndHour, map, 6));
  KX_LOG_UID(s_strSchEndHour, static_cast<char>(v.m_scheduleEndHour));
#undef KX_LOG_UID
  // The forest reader appends to the list it is given; without this, each further read of the
  // section would add every forest again.
  v.m_wtForests.clear();
  // A bad or missing forest file is logged but does not fail the section. Forests completed before
  // the error stay in the list.
  if (ReadJsonFileDASForest(v, v.m_JSONpath, v.m_wtForests) != 0) {
    DAS_LOG(KxDASLogger::eSeverityError, "decode DAS Forest error");
  }
  return KX_DAS_SUCCESS;
}

KxErrorCode KxDASIniParams::ReadIniFileLDAP(Values& v, const std::string& rFilePath) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Reading DAS LDAP initialization file " << rFilePath);
  NameValueMap_t map;
  if (!ReadUidSection(v.m_supportUIDService, rFilePath, "LDAP", "ReadIniFileLDAP", map)) return KX_DAS_FAILURE;
#define KX_LOG_LDAP(key, value) \
  DAS_LOG(KxDASLogger::eSeverityDebug, "Parameter DAS_LDAP [" << (key) << "] is set to: " << (value))
  v.m_LDAPType = GetInitShort(s_strLDAPType, map, 2);
  KX_LOG_LDAP(s_strLDAPType, v.m_LDAPType);
  v.m_LDAPEmailAddress = GetInitString(s_strLDAPEmailAddress, map, "Email");
  KX_LOG_LDAP(s_strLDAPEmailAddress, v.m_LDAPEmailAddress);
  v.m_LDAPobjectGUID = GetInitString(s_strLDAPObjectGUID, map, "objectGUID");
  KX_LOG_LDAP(s_strLDAPObjectGUID, v.m_LDAPobjectGUID);
  v.m_LDAPUserID = GetInitString(s_strLDAPUserID, map, "sAMAccountName");
  KX_LOG_LDAP(s_strLDAPUserID, v.m_LDAPUserID);
  v.m_LDAPMemberOfAttr = GetInitString(s_strLDAPMemberOfAttr, map, "memberOf");
  KX_LOG_LDAP(s_strLDAPMemberOfAttr, v.m_LDAPMemberOfAttr);
  v.m_LDAPMemberAttr = GetInitString(s_strLDAPMemberAttr, map, "");
  KX_LOG_LDAP(s_strLDAPMemberAttr, v.m_LDAPMemberAttr);
  // Only the value 1 turns SSL on; 2 or any other number leaves it off.
  v.m_LDAPUseSSL = GetInitShort(s_strLDAPUseSSL, map, 0) == 1;
  // Written without the macro because this line has no space before the bracket and prints the
  // flag as 1 or 0.
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "Parameter DAS_LDAP[" << s_strLDAPUseSSL << "] is set to: " << (v.m_LDAPUseSSL ? 1 : 0));
  // The reader keeps the first entry it finds under a name, so without clearing, a server whose
  // port or user changed in the file would keep its old settings.
  v.m_LDAPForestMap.clear();
  // As with the UID section, a failure here is only logged, and the filters below are still read.
  if (ReadJsonFileLDAPForest(v, v.m_JSONpath) != 0) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "decode LDAP Forest [" << v.m_LDAPForest << "] error");
  }
  v.m_LDAPDomainFilter = GetInitString(s_strLDAPDomainFilter, map, Values::kDomainFilter);
  KX_LOG_LDAP(s_strLDAPDomainFilter, v.m_LDAPDomainFilter);
  v.m_LDAPUserFilter = GetInitString(s_strLDAPUserFilter, map, "(&(objectCategory=person)(objectclass=user))");
  KX_LOG_LDAP(s_strLDAPUserFilter, v.m_LDAPUserFilter);
  v.m_LDAPGroupFilter = GetInitString(s_strLDAPGroupFilter, map, "(&(objectCategory=group)(objectclass=group))");
  KX_LOG_LDAP(s_strLDAPGroupFilter, v.m_LDAPGroupFilter);
  v.m_LDAPGroupAttr = GetInitString(s_strLDAPGroupAttr, map, "cn");
  KX_LOG_LDAP(s_strLDAPGroupAttr, v.m_LDAPGroupAttr);
#undef KX_LOG_LDAP
  return KX_DAS_SUCCESS;
}

// Appends one entry per forest to `rForests`. Each value first goes through a field of `v`, is
// logged from there and then copied into the entry, so afterwards those fields hold whatever the
// last forest and context set.
KxErrorCode KxDASIniParams::ReadJsonFileDASForest(Values& v, const std::string& rFilePath,
                                                  DASDirectoryForestList_wt& rForests) {
  Json::Value root;
  if (!ParseForestFile(rFilePath, root)) return KX_DAS_FAILURE;
  try {
    const Json::Value& forests = Member(root, s_strLDAPForest);
    // A missing list reads as null with size 0, so the file "{}" is a success with no forests.
    for (Json::ArrayIndex i = 0; i < forests.size(); ++i) {
      const Json::Value& forest = forests[i];
      v.m_strForestHostName = TextOr(forest, s_strLDAPServerName, "127.0.0.1");
      DAS_LOG(KxDASLogger::eSeverityDebug, "Parameter DASUID Forest HostName : " << v.m_strForestHostName);
      // Stays local until all its contexts are read. If one of them throws, this forest and those
      // after it are lost, while the ones already pushed remain with the caller.
      DASDirectoryForest_wt entry;
      entry.hostname = makeWideString(v.m_strForestHostName);
      const Json::Value& contexts = Member(forest, s_strForestContext);
      for (Json::ArrayIndex c = 0; c < contexts.size(); ++c) {
        const Json::Value& context = contexts[c];
#define KX_LOG_CONTEXT(key, value) \
  DAS_LOG(KxDASLogger::eSeverityDebug, "\tParameter DASUID [" << (key) << "] is set to: " << (value))
        v.m_strForestContext = TextOr(context, s_strForestContextName, "");
        KX_LOG_CONTEXT(s_strForestContextName, v.m_strForestContext);
        v.m_forestUserScope = static_cast<std::uint32_t>(IntOr(context, s_strForestUserScope, 2));
        KX_LOG_CONTEXT(s_strForestUserScope, v.m_forestUserScope);
        v.m_forestGroupScope = static_cast<std::uint32_t>(IntOr(context, s_strForestGroupScope, 2));
        KX_LOG_CONTEXT(s_strForestGroupScope, v.m_forestGroupScope);
        v.m_forestExclude = static_cast<std::uint8_t>(IntOr(context, s_strForestExclude, 0));
        KX_LOG_CONTEXT(s_strForestExclude, static_cast<char>(v.m_forestExclude));
        v.m_forestLevel = static_cast<std::uint32_t>(IntOr(context, s_strForestLevel, 1));
        KX_LOG_CONTEXT(s_strForestLevel, v.m_forestLevel);
        v.m_forestIncludeGroupUsers = static_cast<std::uint8_t>(IntOr(context, s_strForestIncludeGroupUsers, 1));
        KX_LOG_CONTEXT(s_strForestIncludeGroupUsers, static_cast<char>(v.m_forestIncludeGroupUsers));
        v.m_forestUseCustomFilters = static_cast<std::uint8_t>(IntOr(context, s_strForestUseCustomFilters, 0));
        KX_LOG_CONTEXT(s_strForestUseCustomFilters, static_cast<char>(v.m_forestUseCustomFilters));
        // Both filter texts are stored whatever the custom filter flag says; nothing here ties
        // them to it.
        v.m_strForestUserFilter = TextOr(context, s_strForestUserFilter, "");
        KX_LOG_CONTEXT(s_strForestUserFilter, v.m_strForestUserFilter);
        v.m_strForestGroupFilter = TextOr(context, s_strForestGroupFilter, "");
        KX_LOG_CONTEXT(s_strForestGroupFilter, v.m_strForestGroupFilter);
#undef KX_LOG_CONTEXT
        DASDirectoryForestContext_wt item;
        item.context = makeWideString(v.m_strForestContext);
        item.userScope = ToEScope(v.m_forestUserScope);
        item.groupScope = ToEScope(v.m_forestGroupScope);
        item.exclude = v.m_forestExclude;
        item.level = v.m_forestLevel;
        item.includeGroupUsers = v.m_forestIncludeGroupUsers;
        item.useCustomFilters = v.m_forestUseCustomFilters;
        item.userFilter = makeWideString(v.m_strForestUserFilter);
        item.groupFilter = makeWideString(v.m_strForestGroupFilter);
        entry.contexts.push_back(std::move(item));
      }
      rForests.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    LogParseException(rFilePath, &e);
    return KX_DAS_FAILURE;
  } catch (...) {
    LogParseException(rFilePath, nullptr);
    return KX_DAS_FAILURE;
  }
  return KX_DAS_SUCCESS;
}

// Fills the server map and protects plain passwords on the way: memory gets the plain form, the
// JSON tree the protected one, and the file is rewritten if the tree changed. It does not clear
// the map; ReadIniFileLDAP does that first.
KxErrorCode KxDASIniParams::ReadJsonFileLDAPForest(Values& v, const std::string& rFilePath) {
  Json::Value root;
  if (!ParseForestFile(rFilePath, root)) return KX_DAS_FAILURE;
  // Set when at least one password was replaced in `root`, so that the file is written once after
  // the loop and not at all when nothing changed.
  bool rewrite = false;
  try {
    const Json::Value& forests = Member(root, s_strLDAPForest);
    for (Json::ArrayIndex i = 0; i < forests.size(); ++i) {
      const Json::Value& forest = forests[i];
#define KX_LOG_SERVER(key, value) \
  DAS_LOG(KxDASLogger::eSeverityDebug, "\tParameter DAS_LDAP [" << (key) << "] is set to: " << (value))
      v.m_LDAPServerName = TextOr(forest, s_strLDAPServerName, "127.0.0.1");
      KX_LOG_SERVER(s_strLDAPServerName, v.m_LDAPServerName);
      const Json::Value& port = Member(forest, s_strLDAPServerPort);
      // A negative port makes asUInt throw, which ends the read. A larger number keeps its low 16
      // bits: 70000 becomes 70000 - 65536 = 4464.
      v.m_LDAPServerPort = static_cast<unsigned short>(port.isNull() ? 3268u : port.asUInt());
      KX_LOG_SERVER(s_strLDAPServerPort, v.m_LDAPServerPort);
      v.m_LDAPAdminUsername = TextOr(forest, s_strLDAPAdminUsername, "");
      KX_LOG_SERVER(s_strLDAPAdminUsername, v.m_LDAPAdminUsername);
      const Json::Value& encrypted = Member(forest, s_strLDAPEncryptedPassword);
      // Takes true or a nonzero number, so the 1 written below reads back as true.
      v.m_LDAPEncryptedPassword = encrypted.isNull() ? false : encrypted.asBool();
      // A copy, because the node it comes from is overwritten below when the password gets
      // protected.
      const std::string stored = TextOr(forest, s_strLDAPAdminPassword, "");

      unsigned char key[64] = {};
      unsigned int keyLength = 0;
      // Needs the user, host and port of this very entry, so it must follow the three reads above.
      GenerateKey(key, &keyLength, v.m_LDAPAdminUsername, v.m_LDAPServerName, v.m_LDAPServerPort);
      if (keyLength == 0) {
        DAS_LOG(KxDASLogger::eSeverityError, "Generate key error !");
        // Like the other failure returns in this loop, this skips the rewrite. Servers already in
        // the map stay there, and passwords replaced only in `root` remain plain in the file until
        // a later read succeeds.
        return KX_DAS_FAILURE;
      }
      if (!v.m_LDAPEncryptedPassword) {
        v.m_LDAPAdminPassword = stored;
        // An empty password (anonymous bind) has nothing to protect.
        if (!stored.empty()) {
          KxWString protectedText;
          if (!Encrypt(makeWideString(stored), protectedText, key, keyLength)) {
            DAS_LOG(KxDASLogger::eSeverityError, "Fail to encrypted " << s_strLDAPAdminPassword);
            return KX_DAS_FAILURE;
          }
          KX_LOG_SERVER(s_strLDAPAdminPassword, kHidden);
          // The same node as `forest`, reached through the mutable root; the non-const lookup
          // creates the flag if it was missing. Password and flag must change together: protected
          // text without the flag would be encrypted again on the next read, and the flag beside
          // plain text would make decryption fail.
          Json::Value& written = root[s_strLDAPForest][i];
          written[s_strLDAPAdminPassword] = makeString(protectedText);
          written[s_strLDAPEncryptedPassword] = 1;
          rewrite = true;
        }
      } else {
        KxWString plain;
        // A set flag with an empty or missing password is no error: Decrypt succeeds and yields an
        // empty password.
        if (!Decrypt(makeWideString(stored), plain, key, keyLength)) {
          DAS_LOG(KxDASLogger::eSeverityError, "Fail to encrypted " << s_strLDAPAdminPassword);
          return KX_DAS_FAILURE;
        }
        v.m_LDAPAdminPassword = makeString(plain);
        DAS_LOG(KxDASLogger::eSeverityDebug,
                "\tParameter DAS_LDAP [" << s_strLDAPAdminPassword << "] is encrypted and set to" << kHidden);
      }
#undef KX_LOG_SERVER
      // The first entry for a name wins, and the map ignores case, so "ldap.EXAMPLE" after
      // "LDAP.example" is dropped here. Its password has already been protected by then.
      if (v.m_LDAPForestMap.find(v.m_LDAPServerName) == v.m_LDAPForestMap.end()) {
        KxLdapServerConfig server;
        server.m_serverName = v.m_LDAPServerName;
        server.m_serverPort = v.m_LDAPServerPort;
        server.m_adminUsername = v.m_LDAPAdminUsername;
        server.m_adminPassword = v.m_LDAPAdminPassword;
        v.m_LDAPForestMap.emplace(v.m_LDAPServerName, server);
      }
    }
  } catch (const std::exception& e) {
    LogParseException(rFilePath, &e);
    return KX_DAS_FAILURE;
  } catch (...) {
    LogParseException(rFilePath, nullptr);
    return KX_DAS_FAILURE;
  }
  // Reached only when every forest was read without failure. The whole of `root` is written, so
  // members this code does not know survive, and mode 0600 limits the file to its owner.
  if (rewrite) {
    try {
      // Replaced whole: a cut file would read as "no servers".
      KxFileSystem::WriteFileAtomically(KxPath(rFilePath), kstr::json::StyledText(root), 0600);
    } catch (const KxException&) {
      // The old file stays; its passwords are protected again on the next read.
    }
  }
  return KX_DAS_SUCCESS;
}

// Derives the key as HMAC-SHA512 over host and port written together, such as "ldap.example389",
// keyed with the encrypted form of the user name. `Password` is the output and needs room for 64
// bytes; `*keyLen` stays 0 on failure. A change to any input, or to this derivation, leaves
// passwords already stored in files unreadable.
void KxDASIniParams::GenerateKey(unsigned char* Password, unsigned int* keyLen, const std::string& name,
                                 const std::string& IP, unsigned short Port) {
  *keyLen = 0;
  const std::string hmacKey = makeString(KxBROVLEPassword(makeWideString(name), false).GetEncryptedPassword());
  char port[16];
  std::snprintf(port, sizeof(port), "%d", static_cast<int>(Port));
  const std::string message = IP + port;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure. SHA-512 gives exactly 64 bytes, and the length test keeps the
  // copy within the caller's array.
  if (!HMAC(EVP_sha512(), hmacKey.data(), static_cast<int>(hmacKey.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) ||
      length > 64) {
    return;
  }
  std::copy(digest, digest + length, Password);
  *keyLen = length;
}

// Builds a 4-byte count, then two bytes per character, then zeros up to a multiple of 8, and
// encrypts and hex-encodes the lot. "s3cret!" has count 14, so 18 bytes are padded to 24 and give
// 48 hex digits. Decrypt depends on this exact layout.
bool KxDASIniParams::Encrypt(const KxWString& m_plaintextPassword, KxWString& m_encryptedPassword,
                             const unsigned char* s_key, unsigned int keySize) {
  m_encryptedPassword.clear();
  // Empty input is refused, which is why the forest reader tests for an empty password before
  // calling.
  if (m_plaintextPassword.empty()) return false;
  const std::size_t count = 2 * m_plaintextPassword.size();
  std::string buffer(4 + count, '\0');
  // Blowfish works on 8-byte blocks, so the size is rounded up: (18 + 7) / 8 * 8 = 24, while 8
  // stays 8.
  buffer.resize((buffer.size() + 7) / 8 * 8, '\0');
  buffer[0] = static_cast<char>((count >> 24) & 0xFF);
  buffer[1] = static_cast<char>((count >> 16) & 0xFF);
  buffer[2] = static_cast<char>((count >> 8) & 0xFF);
  buffer[3] = static_cast<char>(count & 0xFF);
  for (std::size_t i = 0; i < m_plaintextPassword.size(); ++i) {
    // Each character takes two bytes, high byte first: 'a' becomes 00 61. The mask reduces a wider
    // wchar_t to the 16 bits that fit.
    const std::uint32_t unit = static_cast<std::uint32_t>(m_plaintextPassword[i]) & 0xFFFF;
    buffer[4 + 2 * i] = static_cast<char>(unit >> 8);
    buffer[5 + 2 * i] = static_cast<char>(unit & 0xFF);
  }
  try {
    KxBlowfishCipher cipher(s_key, keySize);
    cipher.EncryptBuffer(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
  } catch (const KxException&) {
    return false;
  }
  // Hex digits are plain ASCII, so widening them one by one is enough.
  std::string hex = KxHexEncoder::WordEncode(buffer);
  m_encryptedPassword.assign(hex.begin(), hex.end());
  return true;
}

// Undoes Encrypt step by step. The output is cleared first and appended to only after the last
// check, so it is empty whenever false is returned.
bool KxDASIniParams::Decrypt(const KxWString& m_encryptedPassword, KxWString& m_plaintextPassword,
                             const unsigned char* s_key, unsigned int keySize) {
  m_plaintextPassword.clear();
  if (m_encryptedPassword.empty()) return true;
  std::string hex;
  for (wchar_t c : m_encryptedPassword) {
    // Tested before narrowing: 0x0141 cut to a char would be 0x41, the valid hex digit 'A'.
    if (c < 0 || c > 0x7F) return false;
    hex += static_cast<char>(c);
  }
  std::string buffer;
  if (!KxHexEncoder::WordDecode(hex, buffer) || buffer.size() % 8 != 0) return false;
  try {
    KxBlowfishCipher cipher(s_key, keySize);
    cipher.DecryptBuffer(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
  } catch (const KxException&) {
    return false;
  }
  // Unsigned bytes are needed for the shifts below; a signed char of 0x80 or above would be
  // sign-extended and spoil the count.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::uint32_t count = (static_cast<std::uint32_t>(bytes[0]) << 24) |
                              (static_cast<std::uint32_t>(bytes[1]) << 16) |
                              (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
  // The count may be at most the size less its own 4 bytes: with 24 bytes, 20 passes and 21 fails.
  // A wrong key turns the first bytes into noise, nearly always a far larger number, so this is
  // where a changed user, host or port shows up.
  if (static_cast<std::size_t>(count) >= buffer.size() - 3) return false;
  // Stops at the stored count, so the padding zeros never become characters: 14 / 2 = 7.
  for (std::uint32_t i = 0; i < count / 2; ++i) {
    m_plaintextPassword += static_cast<wchar_t>((bytes[4 + 2 * i] << 8) | bytes[5 + 2 * i]);
  }
  return true;
}

KxErrorCode KxDASIniParams::GetDASConfiguration(DASConfig_wt& rData) const {
  // All fields below are taken from one snapshot, not read one by one from the live values.
  Values v = Snapshot();
  DASStatusType ds = rData.status.dsStatus;
  DASStatusType ss = rData.status.ssStatus;
  // Resets the status block, counters included, and puts back only the two states saved above. The
  // caller must therefore set those in `rData` before the call.
  rData.status = DASStatus_wt();
  rData.status.dsStatus = ds;
  rData.status.ssStatus = ss;
  rData.days = v.m_scheduleDay;
  rData.startHour = v.m_scheduleStartHour;
  rData.endHour = v.m_scheduleEndHour;
  rData.diagPort = 55845;
  rData.syncServicePort = v.m_syncServicePort;
  rData.syncServiceAddress = makeWideString(v.m_syncServiceAddress);
  rData.forests = v.m_wtForests;
  return KX_DAS_SUCCESS;
}

// Copies the [LDAP] settings from a single snapshot into the caller's object.
void KxDASIniParams::GetLDAPConf(KxLdapConfig& tLdapConfig) const {
  Values v = Snapshot();
  tLdapConfig.setType(v.m_LDAPType);
  tLdapConfig.setEmailAddressAttr(v.m_LDAPEmailAddress);
  tLdapConfig.setObjectGUIDAttr(v.m_LDAPobjectGUID);
  tLdapConfig.setUserIDAttr(v.m_LDAPUserID);
  tLdapConfig.setMemberOfAttr(v.m_LDAPMemberOfAttr);
  tLdapConfig.setMemberAttr(v.m_LDAPMemberAttr);
  tLdapConfig.setUseSSL(v.m_LDAPUseSSL);
  // The map holds the administrator passwords in plain form, as the forest reader left them.
  tLdapConfig.setServerMap(v.m_LDAPForestMap);
  tLdapConfig.setDomainFilter(v.m_LDAPDomainFilter);
  tLdapConfig.setUserFilter(v.m_LDAPUserFilter);
  tLdapConfig.setGroupFilter(v.m_LDAPGroupFilter);
  tLdapConfig.setGroupAttr(v.m_LDAPGroupAttr);
}
