#ifndef KXCLASSSECTIONS_H
#define KXCLASSSECTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDbByteWriter.h"

namespace kxdbgen {

// A tagged record: type, compact size of the body, the body.
void AppendTaggedRecord(KxDbByteWriter& out, std::uint16_t type, const KxDbByteWriter& body);

// The risk-class section (262): per class its number, names and
// descriptions by language, and its categories. An entry of another type
// than 3501 is written with `other` as its body.
struct RiskClassEntry {
  struct Description {
    std::uint16_t language;
    std::string name, description;
  };
  std::uint16_t type = 3501;
  std::uint16_t id = 0;
  std::vector<Description> descriptions;
  std::vector<std::uint16_t> categories;
  std::string other;
};
std::string EncodeRiskClassSection(const std::vector<RiskClassEntry>& classes);

// The protocol-category section (263): per protocol category its number and
// names, and its protocol blocks with their names, ports and IPv4 hosts
// (numbers, first octet most significant). Entries and blocks of other
// types than 2989 and 257 are written with `other` as their body.
struct ProtocolCategoryEntry {
  struct Name {
    std::uint16_t language;
    std::string name;
  };
  struct Block {
    std::uint16_t type = 257;
    std::uint16_t protocol = 0;
    std::vector<Name> names;
    std::vector<std::uint16_t> ports;
    std::vector<std::uint32_t> hosts;
    std::string other;
  };
  std::uint16_t type = 2989;
  std::uint16_t category = 0;
  std::vector<Name> names;
  std::vector<Block> blocks;
  std::string other;
};
std::string EncodeProtocolCategoriesSection(const std::vector<ProtocolCategoryEntry>& categories);

// The protocol section (307) the filtering service reads: the groups with
// their names, then the protocols with their group, initial disposition,
// names and criterion texts.
using ProtocolSectionName = ProtocolCategoryEntry::Name;
struct ProtocolGroupRecord {
  std::uint16_t number = 0;
  std::vector<ProtocolSectionName> names;
};
struct ProtocolRecord {
  std::uint16_t number = 0, group = 0, disposition = 0;
  std::vector<ProtocolSectionName> names;
  std::vector<std::string> criteria;
};
std::string EncodeProtocolSection(const std::vector<ProtocolGroupRecord>& groups,
                                  const std::vector<ProtocolRecord>& protocols);

}  // namespace kxdbgen

#endif
