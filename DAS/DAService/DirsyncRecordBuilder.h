#ifndef DIRSYNCRECORDBUILDER_H
#define DIRSYNCRECORDBUILDER_H

#include <memory>
#include <string>
#include <vector>

#include "KxDSLDAPRecord.h"

namespace kxtest {

// One row of a compact record table: attribute, stored text, Base64 flag.
struct RecordRow {
  std::string name;
  std::string value;
  bool base64 = false;
};

// Adds the rows in order as stored values (a flagged text is Base64 already).
inline KxDSLDAPRecord& FillRecord(KxDSLDAPRecord& record, const std::vector<RecordRow>& rows) {
  for (const RecordRow& row : rows) record.AddValue(row.name, row.value, row.base64, true, false);
  return record;
}

inline std::unique_ptr<KxDSLDAPRecord> BuildRecord(const std::vector<RecordRow>& rows,
                                                   const std::string& server = std::string()) {
  auto record = std::make_unique<KxDSLDAPRecord>(server);
  FillRecord(*record, rows);
  return record;
}

}  // namespace kxtest

#endif
