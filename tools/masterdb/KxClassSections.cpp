/*
 * Builds the risk class, protocol category and protocol sections. In the first two, each item is a
 * tagged record: its body goes to a separate KxDbByteWriter and AppendTaggedRecord puts type and
 * size in front, so a record can hold further records. The protocol section is a plain run of
 * counted lists without tags.
 */
#include "KxClassSections.h"

namespace kxdbgen {

// The size is written ahead of the bytes, so the body must be complete when this is called.
void AppendTaggedRecord(KxDbByteWriter& out, std::uint16_t type, const KxDbByteWriter& body) {
  out.U16(type);
  out.Compact(static_cast<std::uint32_t>(body.Size()));
  out.Raw(body.Bytes());
}

std::string EncodeRiskClassSection(const std::vector<RiskClassEntry>& classes) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(classes.size()));
  for (const RiskClassEntry& c : classes) {
    KxDbByteWriter body;
    // Only type 3501 is laid out field by field; for another type the bytes in other are the whole
    // body and the remaining fields are ignored.
    if (c.type != 3501) {
      body.Raw(c.other);
    } else {
      body.U16(c.id);
      body.Compact(static_cast<std::uint32_t>(c.descriptions.size()));
      for (const auto& d : c.descriptions) {
        body.U16(d.language);
        body.Text16(d.name);
        body.Text16(d.description);
      }
      body.Compact(static_cast<std::uint32_t>(c.categories.size()));
      for (std::uint16_t n : c.categories) body.U16(n);
    }
    AppendTaggedRecord(w, c.type, body);
  }
  return w.Bytes();
}

// Writes the name with Text16, where SectionNames uses String, so the two cannot be swapped.
static void Names(KxDbByteWriter& w, const std::vector<ProtocolCategoryEntry::Name>& names) {
  w.Compact(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    w.U16(n.language);
    w.Text16(n.name);
  }
}

std::string EncodeProtocolCategoriesSection(const std::vector<ProtocolCategoryEntry>& categories) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(categories.size()));
  for (const ProtocolCategoryEntry& c : categories) {
    KxDbByteWriter body;
    if (c.type != 2989) {
      body.Raw(c.other);
    } else {
      body.U16(c.category);
      Names(body, c.names);
      body.Compact(static_cast<std::uint32_t>(c.blocks.size()));
      for (const auto& b : c.blocks) {
        // The block has its own type and writer; its finished record lies inside the category's
        // body, whose size then covers it.
        KxDbByteWriter block;
        if (b.type != 257) {
          block.Raw(b.other);
        } else {
          block.U16(b.protocol);
          Names(block, b.names);
          block.Compact(static_cast<std::uint32_t>(b.ports.size()));
          for (std::uint16_t p : b.ports) block.U16(p);
          block.Compact(static_cast<std::uint32_t>(b.hosts.size()));
          for (std::uint32_t h : b.hosts) block.U32(h);
        }
        AppendTaggedRecord(body, b.type, block);
      }
    }
    AppendTaggedRecord(w, c.type, body);
  }
  return w.Bytes();
}

static void SectionNames(KxDbByteWriter& w, const std::vector<ProtocolSectionName>& names) {
  w.Compact(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    w.U16(n.language);
    w.String(n.name);
  }
}

std::string EncodeProtocolSection(const std::vector<ProtocolGroupRecord>& groups,
                                  const std::vector<ProtocolRecord>& protocols) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(groups.size()));
  for (const ProtocolGroupRecord& g : groups) {
    w.U16(g.number);
    SectionNames(w, g.names);
  }
  // Protocols follow the groups directly, with only the group count to show where they begin.
  w.Compact(static_cast<std::uint32_t>(protocols.size()));
  for (const ProtocolRecord& p : protocols) {
    w.U16(p.number);
    w.U16(p.group);
    w.U16(0);  // not read
    w.U16(p.disposition);
    w.U16(0);  // not read
    w.U16(0);  // not read
    SectionNames(w, p.names);
    w.Compact(static_cast<std::uint32_t>(p.criteria.size()));
    for (const std::string& c : p.criteria) w.String(c);
  }
  return w.Bytes();
}

}  // namespace kxdbgen
