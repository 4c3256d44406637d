// The values of a directory search as the agent turns them into a record:
// the query's flat item list (attribute items, then value items, plain or
// Unicode-marked), each item given as a 2-byte big-endian length and its
// bytes; a value unsafe as plain text counts as Unicode-marked, as the query
// marks it. The record built is then read as the agent reads it (SID, GUID,
// DN, mail, memberships), saved as a snapshot body and loaded back, which
// must give an equal record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "KxDASDirSvcWork.h"
#include "KxDSFile.h"
#include "KxDSLDAPRecord.h"
#include "Query.h"

namespace {

using kstr::AuthHelper::Query;

struct Body {
  Body() {
    kxfuzz::InputFile create(nullptr, 0, "body.bin");
    file.Open(KxPath(kxfuzz::ScratchDir() + "/body.bin"), "rb+");
  }
  KxDSFile file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Body* body = new Body();
  KxLDAPRecord::ClearSidMap();
  KxDSLDAPRecord record("dc1");
  std::string attribute;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    const std::string item(reinterpret_cast<const char*>(data) + at, std::min(length, size - at));
    at += item.size();
    if (Query::IsAttribute(item)) {
      attribute = Query::GetValue(item);
      continue;
    }
    // As the query hands values on: one that is not safe as plain text
    // (a zero byte, a line end, a byte above 0x7F) is always marked Unicode,
    // so the record holds it as Base64. A snapshot string is read up to its
    // first zero byte, so a plain value with one would not come back whole.
    const bool unicode = Query::IsValueUnicode(item) || !Query::IsSafeString(Query::GetValue(item));
    if (attribute == "objectGUID" && item.size() == 19) {
      record.AddValue(attribute, KxDASDirSvcWork::FormatGUID(Query::GetValue(item)), unicode, false, false);
    } else {
      record.AddValue(attribute, Query::GetValue(item), unicode, false, false);
    }
  }

  // What the agent reads of a record.
  record.IsUser();
  record.HasMail();
  const bool valid = record.IsValid(nullptr, nullptr);
  for (const auto& [name, values] : record.Values()) {
    bool base64 = false;
    record.GetAttributeValue(name, base64, false);
    for (const KxLDAPRecord::LDAPValue& v : *values) {
      const std::string text = v.Decoded();
      KxLDAPRecord::SIDToString(text);
      KxLDAPRecord::FindCNInDN(record.GetDN(), text);
      record.IsMemberOf(text);
    }
  }

  // Only a valid record goes on to be saved (the filter engine destroys the
  // others), and a valid one has its DN and GUID, which the body always
  // carries. An invalid user may keep an emptied mail attribute.
  if (!valid) return 0;
  StringVector_t names;
  kxfuzz::Check(body->file.SeekDSFile(0), "cannot rewind the body file");
  if (!record.Save(&body->file, names)) return 0;
  kxfuzz::Check(body->file.SeekDSFile(0), "cannot rewind the body file");
  KxDSLDAPRecord loaded("dc1");
  kxfuzz::Check(loaded.Load(&body->file, names), "a saved record does not load");
  kxfuzz::Check(loaded == record, "a saved record loads different");
  KxLDAPRecord::ClearSidMap();
  return 0;
}
