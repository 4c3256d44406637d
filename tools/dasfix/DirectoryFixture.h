#ifndef KXTEST_DIRECTORYFIXTURE_H
#define KXTEST_DIRECTORYFIXTURE_H

#include <string>
#include <utility>
#include <vector>

namespace kxtest {

// One directory entry: its DN and its attributes in order, each with its
// values (raw bytes).
struct FixtureEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

// The directory-like schema (objectGUID, objectSid, primaryGroupID,
// sAMAccountName, objectCategory, memberOf, nCName, nETBIOSName and the
// classes user, group, crossRef, container, adObject) in slapd.conf form.
std::string DirectorySchema();

// The suffix, admin DN and admin password of every generated directory.
extern const char* const kFixtureSuffix;
extern const char* const kFixtureAdminDn;
extern const char* const kFixturePassword;

// A generated directory under dc=corp,dc=example as LDIF for slapadd:
// include contexts ou=Sales and ou=Engineering, exclude context
// ou=Contractors,ou=Engineering; cn=Users with the primary group "Domain
// Users" (objectSid ending in 513, every user has primaryGroupID 513);
// `groups` groups (the second and later each nested in the one before);
// `users` users, two of them sharing one e-mail address and every seventh
// without one; cn=Partitions,cn=configuration with the crossRefs CORP and
// CHILD. Values depend on `seed` alone. The first user also carries a
// description holding a line feed and the display name "José".
std::vector<FixtureEntry> GenerateDirectory(int users, int groups, unsigned seed);
std::string GenerateDirectoryLdif(int users, int groups, unsigned seed);

// The entries as LDIF (base64 for values that are not LDIF safe strings).
std::string ToLdif(const std::vector<FixtureEntry>& entries);

// The query items (as the query layer delivers them, with its markers given
// as `attributeMark`, `valueMark`, `unicodeMark`) of the entries directly
// below `base` (oneLevel) or anywhere below it (else) whose objectClass
// includes `objectClass`; every attribute, "dn" first.
std::vector<std::string> ItemsBelow(const std::vector<FixtureEntry>& entries, const std::string& base, bool oneLevel,
                                    const std::string& objectClass, const std::string& attributeMark,
                                    const std::string& valueMark, const std::string& unicodeMark);

}  // namespace kxtest

#endif
