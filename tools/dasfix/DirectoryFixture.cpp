/*
 * Generates a repeatable test directory and renders it in two forms: LDIF for loading a server,
 * and the flat item lists a query over the same entries should yield. Both forms start from one
 * vector of entries, so expected answers and loaded data agree. GenerateDirectory fills that
 * vector in an order where parents precede their children; ToLdif and ItemsBelow only read it and
 * share one test for values that are not plain text. DirectorySchema supplies the attribute and
 * class definitions the entries rely on.
 */
#include "DirectoryFixture.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>

namespace kxtest {

// A const at namespace scope is local to its source file by default; the extern declarations in
// the header are what make these three visible to other files.
const char* const kFixtureSuffix = "dc=corp,dc=example";
const char* const kFixtureAdminDn = "cn=admin,dc=corp,dc=example";
const char* const kFixturePassword = "fixture-secret";

namespace {

std::string Base64(const std::string& in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes are left over. Two give three digits and one '=', one gives two digits and
  // "==": the five bytes of "José" become Sm9z from the first three and w6k= from the last two.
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

// Tells whether a value can follow "name: " in LDIF as it stands. A leading space, ':' or '<'
// would be read as syntax, and a line break would end the value. An empty value passes.
bool SafeString(const std::string& value) {
  if (!value.empty() && (value[0] == ' ' || value[0] == ':' || value[0] == '<')) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b == 0 || b == '\n' || b == '\r' || b > 0x7F;
  });
}

std::string Bytes(std::mt19937& random, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(random() & 0xFF);
  return out;
}

// A binary security identifier S-1-5-21-a-b-c-rid.
std::string Sid(unsigned a, unsigned b, unsigned c, unsigned rid) {
  // Revision 1, five sub-authorities, then the authority 5 in six big-endian bytes. The
  // initializer list keeps the zero bytes, at which a C string literal would end.
  std::string out = {1, 5, 0, 0, 0, 0, 0, 5};
  for (unsigned sub : {21u, a, b, c, rid}) {
    // Sub-authorities are little-endian, unlike the authority: 513 (0x201) is stored as 01 02 00
    // 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((sub >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string DirectorySchema() {
  const std::string arc = "1.3.6.1.4.1.55555.13.";
  std::ostringstream s;
  // Attributes are emitted before the classes because slapd resolves the names in a class
  // definition as it reads it. The classes also refer to standard names such as inetOrgPerson and
  // mail, so the standard schemas must be loaded first.
  auto attr = [&](int n, const char* name, const std::string& rest) {
    s << "attributetype ( " << arc << "1." << n << " NAME '" << name << "' " << rest << " )\n";
  };
  const std::string octets = "EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE";
  const std::string text =
      "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15";
  const std::string dn = "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12";
  attr(1, "objectGUID", octets);
  attr(2, "objectSid", octets);
  attr(3, "primaryGroupID", "EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE");
  attr(4, "sAMAccountName", text + " SINGLE-VALUE");
  attr(5, "objectCategory", text + " SINGLE-VALUE");
  attr(6, "memberOf", dn);
  attr(7, "nCName", dn + " SINGLE-VALUE");
  attr(8, "nETBIOSName", text + " SINGLE-VALUE");
  attr(9, "rootDomainNamingContext", dn + " SINGLE-VALUE");
  const std::string common = "objectGUID $ objectSid $ objectCategory $ sAMAccountName $ memberOf";
  // Auxiliary, so that entries of the standard classes domain and organizationalUnit can also
  // carry attributes such as objectGUID and objectCategory.
  s << "objectclass ( " << arc << "2.1 NAME 'adObject' SUP top AUXILIARY MAY ( " << common << " ) )\n";
  s << "objectclass ( " << arc << "2.2 NAME 'user' SUP inetOrgPerson STRUCTURAL MAY ( " << common
    << " $ primaryGroupID ) )\n";
  s << "objectclass ( " << arc << "2.3 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( " << common
    << " $ member $ mail $ description ) )\n";
  s << "objectclass ( " << arc
    << "2.4 NAME 'crossRef' SUP top STRUCTURAL MUST cn MAY ( nCName $ nETBIOSName $ "
       "objectCategory ) )\n";
  s << "objectclass ( " << arc << "2.5 NAME 'container' SUP top STRUCTURAL MUST cn MAY ( " << common << " ) )\n";
  return s.str();
}

std::vector<FixtureEntry> GenerateDirectory(int users, int groups, unsigned seed) {
  std::mt19937 random(seed);
  // All random values come from one generator, so the order of draws is part of the result: adding
  // or moving a draw changes every later identifier for the same seed.
  const unsigned a = random(), b = random(), c = random();
  const std::string suffix = kFixtureSuffix;
  std::vector<FixtureEntry> out;
  // The reference points into the vector and may dangle after the next add, so finish one entry
  // before starting another.
  auto add = [&](const std::string& dn) -> FixtureEntry& {
    out.push_back({dn, {}});
    return out.back();
  };
  auto set = [](FixtureEntry& e, const std::string& name, std::vector<std::string> values) {
    e.attributes.emplace_back(name, std::move(values));
  };
  FixtureEntry& root = add(suffix);
  set(root, "objectClass", {"domain", "adObject"});
  set(root, "dc", {"corp"});
  set(root, "objectCategory", {"DomainDNS"});
  set(root, "objectGUID", {Bytes(random, 16)});
  const std::string sales = "ou=Sales," + suffix, eng = "ou=Engineering," + suffix,
                    contractors = "ou=Contractors,ou=Engineering," + suffix, usersCn = "cn=Users," + suffix;
  // Engineering must come before Contractors, which lies beneath it, because slapadd expects a
  // parent ahead of its children.
  for (const auto& [dn, name] : {std::pair{sales, "Sales"}, {eng, "Engineering"}, {contractors, "Contractors"}}) {
    FixtureEntry& ou = add(dn);
    set(ou, "objectClass", {"organizationalUnit", "adObject"});
    set(ou, "ou", {name});
    set(ou, "objectCategory", {"organizationalUnit"});
    set(ou, "objectGUID", {Bytes(random, 16)});
  }
  FixtureEntry& container = add(usersCn);
  set(container, "objectClass", {"container"});
  set(container, "cn", {"Users"});
  set(container, "objectCategory", {"Container"});
  set(container, "objectGUID", {Bytes(random, 16)});
  // The first group is the primary group; later ones alternate between the include contexts.
  std::vector<std::string> groupNames, groupDns;
  // Group names and DNs are fixed before any user is made, since users refer to them in memberOf.
  // The group entries themselves follow the users, whose loop collects the member lists.
  for (int g = 0; g < groups; ++g) {
    groupNames.push_back(g == 0 ? "Domain Users" : "Group" + std::to_string(g));
    groupDns.push_back("cn=" + groupNames[g] + "," + (g == 0 ? usersCn : (g % 2 ? sales : eng)));
  }
  std::vector<std::vector<std::string>> groupMembers(groups);
  for (int u = 0; u < users; ++u) {
    const std::string name = "user" + std::to_string(u);
    // Users rotate through the three units: user0 in Sales, user1 in Engineering, user2 in
    // Contractors, user3 in Sales again.
    const std::string& ou = u % 3 == 0 ? sales : (u % 3 == 1 ? eng : contractors);
    FixtureEntry& e = add("cn=" + name + "," + ou);
    set(e, "objectClass", {"user"});
    set(e, "cn", {name});
    set(e, "sn", {"Surname" + std::to_string(u)});
    set(e, "sAMAccountName", {name});
    set(e, "objectCategory", {"person"});
    set(e, "objectGUID", {Bytes(random, 16)});
    set(e, "objectSid", {Sid(a, b, c, 2000 + u)});
    set(e, "primaryGroupID", {"513"});
    // The two users sharing an address sit in different units, Engineering and Contractors. The
    // users without mail are user6, user13 and so on.
    if (u == 1 || u == 2) {
      set(e, "mail", {"shared@corp.example"});
    } else if (u % 7 != 6) {
      set(e, "mail", {name + "@corp.example"});
    }
    // Both values fail SafeString, one for its line feed and one for its non-ASCII bytes, so they
    // exercise the Base64 and Unicode-marked output.
    if (u == 0) {
      set(e, "description", {"line one\nline two"});
      set(e, "displayName", {"Jos\xC3\xA9"});
    }
    // With a single group the modulo would divide by zero. Group 0 is never picked here, as users
    // belong to it through primaryGroupID alone; with 8 groups, user9 gets 1 + 9 % 7 = 3.
    if (groups > 1) {
      const int g = 1 + u % (groups - 1);
      set(e, "memberOf", {groupDns[g]});
      groupMembers[g].push_back(e.dn);
    }
  }
  for (int g = 0; g < groups; ++g) {
    FixtureEntry& e = add(groupDns[g]);
    set(e, "objectClass", {"group"});
    set(e, "cn", {groupNames[g]});
    set(e, "sAMAccountName", {groupNames[g]});
    set(e, "objectCategory", {"group"});
    set(e, "objectGUID", {Bytes(random, 16)});
    set(e, "objectSid", {Sid(a, b, c, g == 0 ? 513 : 1000 + g)});
    std::vector<std::string> members = groupMembers[g];
    // Each group from the second on is nested in the one before.
    if (g >= 1 && g + 1 < groups) members.push_back(groupDns[g + 1]);
    if (!members.empty()) set(e, "member", members);
    if (g >= 2) set(e, "memberOf", {groupDns[g - 1]});
  }
  const std::string config = "cn=configuration," + suffix, partitions = "cn=Partitions," + config;
  for (const auto& [dn, name] : {std::pair{config, "configuration"}, {partitions, "Partitions"}}) {
    FixtureEntry& e = add(dn);
    set(e, "objectClass", {"container"});
    set(e, "cn", {name});
    set(e, "objectCategory", {"Container"});
  }
  for (const auto& [name, nc] :
       {std::pair<std::string, std::string>{"CORP", suffix}, {"CHILD", "dc=child," + suffix}}) {
    FixtureEntry& e = add("cn=" + name + "," + partitions);
    set(e, "objectClass", {"crossRef"});
    set(e, "cn", {name});
    set(e, "objectCategory", {"Crossref"});
    set(e, "nCName", {nc});
    set(e, "nETBIOSName", {name});
  }
  return out;
}

std::string ToLdif(const std::vector<FixtureEntry>& entries) {
  std::ostringstream out;
  for (const FixtureEntry& e : entries) {
    out << "dn: " << e.dn << "\n";
    for (const auto& [name, values] : e.attributes) {
      // Each value gets its own line with the name repeated, which is how LDIF expresses a
      // multi-valued attribute.
      for (const std::string& v : values) {
        if (SafeString(v)) {
          out << name << ": " << v << "\n";
        } else {
          out << name << ":: " << Base64(v) << "\n";
        }
      }
    }
    // A blank line ends the record.
    out << "\n";
  }
  return out.str();
}

std::string GenerateDirectoryLdif(int users, int groups, unsigned seed) {
  return ToLdif(GenerateDirectory(users, groups, seed));
}

std::vector<std::string> ItemsBelow(const std::vector<FixtureEntry>& entries, const std::string& base, bool oneLevel,
                                    const std::string& objectClass, const std::string& attributeMark,
                                    const std::string& valueMark, const std::string& unicodeMark) {
  std::vector<std::string> items;
  // Appended, not "," + ...: GCC 12 warns falsely (-Wrestrict) on that at -O2.
  std::string suffix(1, ',');
  suffix += Lower(base);
  for (const FixtureEntry& e : entries) {
    const std::string dn = Lower(e.dn);
    // Requiring a longer DN leaves out the base entry itself and keeps the subtraction from
    // wrapping.
    if (dn.size() <= suffix.size() || dn.compare(dn.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // What precedes the base must be a single component. Below dc=corp,dc=example, user0 leaves
    // "cn=user0,ou=sales" and is skipped, while ou=Sales leaves "ou=sales" and stays.
    if (oneLevel && dn.substr(0, dn.size() - suffix.size()).find(',') != std::string::npos) continue;
    bool wanted = false;
    for (const auto& [name, values] : e.attributes) {
      // Only classes listed on the entry count, without inheritance: a search for inetOrgPerson
      // finds no generated user, as they list just "user".
      if (Lower(name) == "objectclass") {
        for (const std::string& v : values) wanted = wanted || Lower(v) == Lower(objectClass);
      }
    }
    if (!wanted) continue;
    items.push_back(attributeMark + "dn");
    // Text keeps its original case; the lowered copy serves only for matching.
    items.push_back((SafeString(e.dn) ? valueMark : unicodeMark) + e.dn);
    for (const auto& [name, values] : e.attributes) {
      items.push_back(attributeMark + name);
      for (const std::string& v : values) items.push_back((SafeString(v) ? valueMark : unicodeMark) + v);
    }
  }
  return items;
}

}  // namespace kxtest
