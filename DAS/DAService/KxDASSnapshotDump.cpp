/*
 * Prints a snapshot as text through KxDASDSStorage::DSData: first the header fields, then the
 * attribute names, then the records in the order of the hash index, bucket by bucket.
 */
#include "KxDASSnapshotDump.h"

#include "KxDASDSStorage.h"

bool KxDASDumpSnapshot(const std::string& strFilename, std::ostream& out) {
  KxDASDSStorage::DSData data;
  if (!data.Open(strFilename, "rb")) return false;
  out << "header: version " << data.m_tVersion << ", items " << data.m_tItemCount << ", index at "
      << data.m_tIndexOffset << ", buckets " << data.m_tIndexBucketCount << ", names at " << data.m_tAttributesOffset
      << ", names " << data.m_tAttributesCount << "\n";
  out << "names:";
  for (const std::string& name : data.Attributes()) out << " " << name;
  out << "\n";
  bool ok = true;
  KxDASLDAPHashTable& table = data.Table();
  for (KxDASLDAPHashTable::HashCode_t b = 0; b < table.GetBucketCount(); ++b) {
    const KxDASLDAPHashTable::HashBucket_t* bucket = table.BucketAt(b);
    // A bucket without records comes back as null and prints nothing.
    if (!bucket) continue;
    for (const KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
      out << "record hash " << item.m_tHash << " at " << item.m_tOffset << "\n";
      KxDSLDAPRecord record;
      // A body that can't be read costs only its own lines: the dump notes it, goes on with the
      // next item and returns false at the end.
      if (!data.LoadRecord(item.m_tOffset, &record)) {
        out << "  (unreadable)\n";
        ok = false;
        continue;
      }
      // The double colon marks a Base64 value, as in LDIF.
      for (const auto& [name, values] : record.Values())
        for (const KxLDAPRecord::LDAPValue& value : *values)
          out << "  " << name << (value.IsBase64() ? ":: " : ": ") << value.Value() << "\n";
    }
  }
  return ok;
}
