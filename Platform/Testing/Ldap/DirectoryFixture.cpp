/*
 * Builds the two texts a test LDAP server is loaded with: a schema that adds Active Directory
 * style attributes and classes, and an LDIF directory that uses them. The GUIDs and the domain
 * part of the SIDs come from one random stream started by the seed, so the same arguments give the
 * same text, and an added draw changes the values after it. The schema has to be loaded before the
 * LDIF, because the entries use its classes.
 */
#include "DirectoryFixture.h"

#include <random>
#include <sstream>

namespace kxtest {

// slapd accepts a rootpw only when the rootdn lies under the database suffix, so the admin DN has
// to keep ending in this suffix. No entry is generated for the admin DN.
const char* const kFixtureSuffix = "dc=corp,dc=example";
const char* const kFixtureAdminDn = "cn=admin,dc=corp,dc=example";
const char* const kFixturePassword = "fixture-secret";

namespace {

// Packs three bytes into a 24-bit value and reads it back six bits at a time. The casts to
// unsigned char keep bytes above 0x7F from being sign-extended over their neighbours where char is
// signed.
std::string Base64(const std::string& in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes are left over. "M" (0x4D) gives v = 0x4D0000, table indexes 19 and 16, and so
  // "TQ=="; with two bytes the third character carries data and one '=' remains.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "name:: base64" for binary values, "name: text" otherwise.
std::string Line(const std::string& name, const std::string& value, bool binary = false) {
  return binary ? name + ":: " + Base64(value) + "\n" : name + ": " + value + "\n";
}

// Uses one draw per byte and keeps its low eight bits, so a 16-byte GUID moves the shared stream
// on by 16 draws.
std::string Bytes(std::mt19937& random, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(random() & 0xFF);
  return out;
}

// A binary security identifier S-1-5-21-a-b-c-rid.
std::string Sid(unsigned a, unsigned b, unsigned c, unsigned rid) {
  // Revision 1, a count of 5 sub-authorities, then the authority 5 as six big-endian bytes. The
  // count has to match the loop below.
  std::string out = {1, 5, 0, 0, 0, 0, 0, 5};
  for (unsigned sub : {21u, a, b, c, rid}) {
    // Sub-authorities are little-endian: 513 (0x201) becomes 01 02 00 00. The whole value is 8 + 5
    // * 4 = 28 bytes.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((sub >> (8 * i)) & 0xFF);
  }
  return out;
}

}  // namespace

std::string DirectorySchema() {
  const std::string arc = "1.3.6.1.4.1.55555.13.";
  std::ostringstream s;
  // Streams its arguments at once, so the c_str() of a temporary string passed below lives long
  // enough. Each n makes a separate OID and must not be reused.
  auto attr = [&](int n, const char* name, const char* rest) {
    s << "attributetype ( " << arc << "1." << n << " NAME '" << name << "' " << rest << " )\n";
  };
  const char* octets = "EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE";
  const char* text = "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15";
  const char* dn = "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12";
  attr(1, "objectGUID", octets);
  attr(2, "objectSid", octets);
  attr(3, "primaryGroupID", "EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE");
  attr(4, "sAMAccountName", (std::string(text) + " SINGLE-VALUE").c_str());
  attr(5, "objectCategory", (std::string(text) + " SINGLE-VALUE").c_str());
  // Without SINGLE-VALUE, since an entry may belong to several groups.
  attr(6, "memberOf", dn);
  attr(7, "nCName", (std::string(dn) + " SINGLE-VALUE").c_str());
  attr(8, "nETBIOSName", (std::string(text) + " SINGLE-VALUE").c_str());
  attr(9, "rootDomainNamingContext", (std::string(dn) + " SINGLE-VALUE").c_str());
  const std::string common = "objectGUID $ objectSid $ objectCategory $ sAMAccountName $ memberOf";
  // Auxiliary, so it can be added to entries whose structural class is a standard one, such as
  // domain or organizationalUnit, and let them hold a GUID and a category.
  s << "objectclass ( " << arc << "2.1 NAME 'adObject' SUP top AUXILIARY MAY ( " << common << " ) )\n";
  s << "objectclass ( " << arc << "2.2 NAME 'user' SUP inetOrgPerson STRUCTURAL MAY ( " << common
    << " $ primaryGroupID ) )\n";
  // member is optional here, so a group without members is still a valid entry.
  s << "objectclass ( " << arc << "2.3 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( " << common
    << " $ member $ mail $ description ) )\n";
  s << "objectclass ( " << arc << "2.4 NAME 'crossRef' SUP top STRUCTURAL MUST cn MAY ( nCName $ nETBIOSName $ "
       "objectCategory ) )\n";
  s << "objectclass ( " << arc << "2.5 NAME 'container' SUP top STRUCTURAL MUST cn MAY ( " << common << " ) )\n";
  return s.str();
}

std::string GenerateDirectoryLdif(int users, int groups, unsigned seed) {
  std::mt19937 random(seed);
  // All SIDs share these three draws, which puts users and groups in one domain.
  const unsigned a = random(), b = random(), c = random();
  const std::string suffix = kFixtureSuffix;
  std::ostringstream out;
  // The blank line ends the LDIF record; each string in lines has to bring its own newline.
  auto entry = [&](const std::string& dn, std::initializer_list<std::string> lines) {
    out << "dn: " << dn << "\n";
    for (const std::string& l : lines) out << l;
    out << "\n";
  };
  auto guid = [&] { return Line("objectGUID", Bytes(random, 16), true); };
  entry(suffix, {"objectClass: domain\n", "objectClass: adObject\n", "dc: corp\n", "objectCategory: DomainDNS\n",
                 guid()});
  const std::string sales = "ou=Sales," + suffix, eng = "ou=Engineering," + suffix,
                    contractors = "ou=Contractors,ou=Engineering," + suffix, usersCn = "cn=Users," + suffix;
  // Parents have to precede their children for slapadd, so Contractors follows Engineering.
  for (const auto& [dn, name] : {std::pair{sales, "Sales"}, {eng, "Engineering"}, {contractors, "Contractors"}}) {
    entry(dn, {"objectClass: organizationalUnit\n", "objectClass: adObject\n", Line("ou", name),
               "objectCategory: organizationalUnit\n", guid()});
  }
  entry(usersCn, {"objectClass: container\n", "cn: Users\n", "objectCategory: Container\n", guid()});
  // Groups: the first is the primary group; later ones alternate between the include contexts.
  std::vector<std::string> groupDns;
  for (int g = 0; g < groups; ++g) {
    const std::string name = g == 0 ? "Domain Users" : "Group" + std::to_string(g);
    groupDns.push_back("cn=" + name + "," + (g == 0 ? usersCn : (g % 2 ? sales : eng)));
  }
  // Filled while the users are written and read when the groups follow, so that member and
  // memberOf agree.
  std::vector<std::vector<std::string>> groupMembers(groups);
  std::vector<std::string> userDns;
  for (int u = 0; u < users; ++u) {
    const std::string name = "user" + std::to_string(u);
    const std::string& ou = u % 3 == 0 ? sales : (u % 3 == 1 ? eng : contractors);
    userDns.push_back("cn=" + name + "," + ou);
  }
  for (int u = 0; u < users; ++u) {
    std::ostringstream e;
    const std::string name = "user" + std::to_string(u);
    e << "dn: " << userDns[u] << "\n"
      << "objectClass: user\n"
      << Line("cn", name) << Line("sn", "Surname" + std::to_string(u)) << Line("sAMAccountName", name)
      << "objectCategory: person\n"
      << Line("objectGUID", Bytes(random, 16), true) << Line("objectSid", Sid(a, b, c, 2000 + u), true)
      << "primaryGroupID: 513\n";
    // Users 1 and 2 share one address and users 6, 13, 20 and so on have none, so a lookup by mail
    // can meet a duplicate or a missing value.
    if (u == 1 || u == 2) {
      e << "mail: shared@corp.example\n";
    } else if (u % 7 != 6) {
      e << Line("mail", name + "@corp.example");
    }
    // A line break or a non-ASCII character cannot stand in a plain LDIF value, so both go out as
    // base64.
    if (u == 0) e << Line("description", "line one\nline two", true) << Line("displayName", "José", true);
    // The first group gets no member lines: users belong to it through primaryGroupID 513, the
    // last part of its SID. With 4 groups, users 0 to 3 go to groups 1, 2, 3 and 1. The guard also
    // prevents a modulo by zero when there is one group.
    if (groups > 1) {
      const int g = 1 + u % (groups - 1);
      e << Line("memberOf", groupDns[g]);
      groupMembers[g].push_back(userDns[u]);
    }
    out << e.str() << "\n";
  }
  // Group SIDs end in 1000 + g and user SIDs in 2000 + u, so they stay distinct up to 1000 groups;
  // g = 1000 would repeat the SID of user 0.
  for (int g = 0; g < groups; ++g) {
    std::ostringstream e;
    e << "dn: " << groupDns[g] << "\n"
      << "objectClass: group\n"
      << Line("cn", g == 0 ? "Domain Users" : "Group" + std::to_string(g))
      << Line("sAMAccountName", g == 0 ? "Domain Users" : "Group" + std::to_string(g))
      << "objectCategory: group\n"
      << Line("objectGUID", Bytes(random, 16), true)
      << Line("objectSid", Sid(a, b, c, g == 0 ? 513 : 1000 + g), true);
    for (const std::string& m : groupMembers[g]) e << Line("member", m);
    // Nests the groups in a chain written from both ends: with 4 groups, Group2 has Group3 as
    // member and Group1 as memberOf.
    if (g + 1 < groups && g >= 1) e << Line("member", groupDns[g + 1]);
    if (g >= 2) e << Line("memberOf", groupDns[g - 1]);
    out << e.str() << "\n";
  }
  const std::string config = "cn=configuration," + suffix, partitions = "cn=Partitions," + config;
  entry(config, {"objectClass: container\n", "cn: configuration\n", "objectCategory: Container\n"});
  entry(partitions, {"objectClass: container\n", "cn: Partitions\n", "objectCategory: Container\n"});
  entry("cn=CORP," + partitions, {"objectClass: crossRef\n", "cn: CORP\n", "objectCategory: Crossref\n",
                                  Line("nCName", suffix), "nETBIOSName: CORP\n"});
  // This naming context has no entry of its own in the generated directory.
  entry("cn=CHILD," + partitions, {"objectClass: crossRef\n", "cn: CHILD\n", "objectCategory: Crossref\n",
                                   Line("nCName", "dc=child," + suffix), "nETBIOSName: CHILD\n"});
  return out.str();
}

}  // namespace kxtest
