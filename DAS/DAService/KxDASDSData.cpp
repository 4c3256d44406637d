// One snapshot file of a storage.
#include <cstdio>

#include "KxDASDSStorage.h"
#include "KxDASLogger.h"
#include "KxException.h"

namespace {
// Six 32-bit fields of 4 bytes each, 6 * 4 = 24. Record bodies start right behind them, so no
// valid record or index offset is smaller.
constexpr std::uint32_t kHeaderSize = 24;
}  // namespace

KxDASDSStorage::DSData::~DSData() { Close(); }

// Leaves the position at the end of the file, which AddRecord, WriteIndex and WriteAttributes rely
// on to append what they write next. Gives -1 when the seek or tell throws.
ssize_t KxDASDSStorage::DSData::FileSize() {
  try {
    m_pDataFile->Seek(0, SEEK_END);
    return m_pDataFile->Tell();
  } catch (const KxException&) {
    return -1;
  }
}

bool KxDASDSStorage::DSData::Open(const std::string& strFilename, const std::string& strMode) {
  if (m_pDataFile) {
    DAS_LOG(KxDASLogger::eSeverityError, "DS file is already open");
    return false;
  }
  m_pDataFile = std::make_unique<KxDSFile>();
  try {
    m_pDataFile->Open(KxPath(strFilename), strMode.c_str());
  } catch (const KxException& e) {
    // Back to null, since IsOpen and the check at the top take a non-null pointer for an open
    // file.
    m_pDataFile.reset();
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to open DS data file: " << strFilename << " for " << strMode << ". " << e.what());
    return false;
  }
  const ssize_t size = FileSize();
  // A file just created with "wb+" has size 0 and lands here. Writing the header at once makes the
  // file 24 bytes long, so the first AddRecord gets offset 24 and does not overlap it.
  if (size >= 0 && size < static_cast<ssize_t>(kHeaderSize)) {
    m_tVersion = 1;
    m_tItemCount = m_tIndexOffset = m_tAttributesOffset = m_tAttributesCount = 0;
    m_tIndexBucketCount = 1;
    m_tTable.SetBucketCount(1);
    m_tAttrs.clear();
    if (!WriteHeader()) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write DS file header");
      m_pDataFile.reset();
      return false;
    }
    return true;
  }
  bool ok = size >= 0 && ReadHeader();
  const std::uint32_t version = m_tVersion;
  // Offsets and counts must lie inside the file: a damaged file is refused
  // rather than read past its end.
  ok = ReadIndex(size) && ok;
  ok = ReadAttributes() && ok;
  // Equality is valid: with no names to write, WriteAttributes records the end of the file. An
  // empty file that was saved has offset 24, size 24 and count 0.
  ok = ok && (m_tAttributesOffset == 0 || m_tAttributesOffset <= static_cast<std::uint64_t>(size));
  if (!ok || version != 1) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file header");
    Close();
    return false;
  }
  return true;
}

// Writes nothing, so records added since the last Save cannot be reached from the header on disk.
bool KxDASDSStorage::DSData::Close() {
  m_pDataFile.reset();
  m_tTable.SetBucketCount(1);
  m_tAttrs.clear();
  m_tItemCount = m_tIndexOffset = m_tAttributesCount = 0;
  m_tIndexBucketCount = 1;
  return true;
}

bool KxDASDSStorage::DSData::ReadHeader() {
  if (!m_pDataFile->SeekDSFile(0)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to seek DS file for read");
    return false;
  }
  // The field order must match WriteHeader one for one.
  if (!m_pDataFile->Read(m_tVersion) || !m_pDataFile->Read(m_tItemCount) || !m_pDataFile->Read(m_tIndexOffset) ||
      !m_pDataFile->Read(m_tIndexBucketCount) || !m_pDataFile->Read(m_tAttributesOffset) ||
      !m_pDataFile->Read(m_tAttributesCount)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file header");
    return false;
  }
  return true;
}

// Rebuilds the hash table from pairs of hash and offset; the bodies stay on disk until LoadRecord.
// Index offset 0 means the file was saved without items. The size check counts 8 bytes per item in
// 64 bits, so a large count cannot wrap: 3 items at offset 500 need a file of at least 524 bytes.
bool KxDASDSStorage::DSData::ReadIndex(ssize_t fileSize) {
  if (m_tIndexOffset == 0) return true;
  // A writer records the bucket count its item count calls for.
  if (m_tIndexOffset < kHeaderSize || m_tIndexBucketCount > IndexBucketCount(m_tItemCount) ||
      static_cast<std::uint64_t>(m_tIndexOffset) + 8ull * m_tItemCount > static_cast<std::uint64_t>(fileSize)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file index item");
    return false;
  }
  if (!m_pDataFile->SeekDSFile(m_tIndexOffset)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to seek DS file for read");
    return false;
  }
  m_tTable.SetBucketCount(m_tIndexBucketCount);
  for (std::uint32_t i = 0; i < m_tItemCount; ++i) {
    KxDASLDAPHashTable::HashCode_t hash = 0;
    KxDASLDAPHashTable::Offset_t offset = 0;
    // Bodies lie between the header and the index, so an offset outside that span marks a damaged
    // file.
    if (!ReadIndexItem(hash, offset) || offset < kHeaderSize || offset >= m_tIndexOffset) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file index item");
      return false;
    }
    m_tTable.Add(hash, offset, nullptr);
  }
  return true;
}

bool KxDASDSStorage::DSData::ReadIndexItem(KxDASLDAPHashTable::HashCode_t& tHash,
                                           KxDASLDAPHashTable::Offset_t& tOffset) {
  if (m_pDataFile->Read(tHash) && m_pDataFile->Read(tOffset)) return true;
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file index item");
  return false;
}

// Appends to m_tAttrs, which must be empty beforehand; Close and the new-file branch of Open clear
// it. File order is kept, as LoadRecord passes the list on to the record.
bool KxDASDSStorage::DSData::ReadAttributes() {
  if (m_tAttributesOffset == 0) return true;
  if (!m_pDataFile->SeekDSFile(m_tAttributesOffset)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file header");
    return false;
  }
  for (std::uint32_t i = 0; i < m_tAttributesCount; ++i) {
    std::string name;
    if (!m_pDataFile->Read(name)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read DS file attributes");
      return false;
    }
    m_tAttrs.push_back(name);
  }
  return true;
}

bool KxDASDSStorage::DSData::AddRecord(KxDASLDAPHashTable::HashCode_t tHash, const KxDSLDAPRecord& rRecord) {
  if (!m_pDataFile) {
    DAS_LOG(KxDASLogger::eSeverityError, "File is not open");
    return false;
  }
  // The end of the file before the write is where the body will start, and this offset goes into
  // the index.
  const ssize_t offset = FileSize();
  if (offset < 0 || !rRecord.Save(m_pDataFile.get(), m_tAttrs)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed save LDAP record");
    return false;
  }
  // Counted only after a complete write; the bytes of a failed one have no index entry pointing to
  // them.
  ++m_tItemCount;
  m_tTable.Add(tHash, static_cast<KxDASLDAPHashTable::Offset_t>(offset), nullptr);
  return true;
}

// Fills the caller's record in place, and on failure the caller still owns it. Moving the file
// position does not disturb later appends, which first seek to the end through FileSize.
bool KxDASDSStorage::DSData::LoadRecord(KxDASLDAPHashTable::Offset_t tOffset, KxDSLDAPRecord* pRecord) {
  if (!m_pDataFile || !m_pDataFile->SeekDSFile(tOffset)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to seek DS file for read");
    return false;
  }
  return pRecord->Load(m_pDataFile.get(), m_tAttrs);
}

bool KxDASDSStorage::DSData::Save() {
  if (!m_pDataFile) return true;
  // The header goes last because the two calls before it set the offsets and counts it stores. If
  // either fails, the header on disk stays as it was.
  if (!WriteIndex() || !WriteAttributes() || !WriteHeader()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to save DS file");
    return false;
  }
  return true;
}

bool KxDASDSStorage::DSData::WriteIndex() {
  // Leaves m_tIndexOffset alone; in a new file it is 0, which ReadIndex takes as no index.
  if (m_tItemCount == 0) return true;
  // Recorded for the next reader, and the highest count ReadIndex accepts; the loop below goes by
  // the table's present buckets. With 250 items it is 1009.
  m_tIndexBucketCount = IndexBucketCount(m_tItemCount);
  m_tIndexOffset = static_cast<std::uint32_t>(FileSize());
  for (KxDASLDAPHashTable::HashCode_t b = 0; b < m_tTable.GetBucketCount(); ++b) {
    const KxDASLDAPHashTable::HashBucket_t* bucket = m_tTable.BucketAt(b);
    if (!bucket) continue;
    for (const KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
      if (!WriteIndexItem(item.m_tHash, item.m_tOffset)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to write DS file index item");
        return false;
      }
    }
  }
  try {
    m_pDataFile->Flush();
  } catch (const KxException&) {
    return false;
  }
  return true;
}

bool KxDASDSStorage::DSData::WriteIndexItem(KxDASLDAPHashTable::HashCode_t tHash,
                                            KxDASLDAPHashTable::Offset_t tOffset) {
  if (m_pDataFile->Write(tHash) && m_pDataFile->Write(tOffset)) return true;
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to write DS file index item");
  return false;
}

bool KxDASDSStorage::DSData::WriteAttributes() {
  // Taken after the index is written, so the names follow it.
  m_tAttributesOffset = static_cast<std::uint32_t>(FileSize());
  m_tAttributesCount = static_cast<std::uint32_t>(m_tAttrs.size());
  for (const std::string& name : m_tAttrs) {
    if (!m_pDataFile->Write(name)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write DS file attributes");
      return false;
    }
  }
  try {
    m_pDataFile->Flush();
  } catch (const KxException&) {
    return false;
  }
  return true;
}

// Overwrites the first 24 bytes in place and leaves the position behind them. Open uses it to
// start a new file, Save to finish one.
bool KxDASDSStorage::DSData::WriteHeader() {
  if (!m_pDataFile->SeekDSFile(0)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to seek DS file for write");
    return false;
  }
  if (!m_pDataFile->Write(m_tVersion) || !m_pDataFile->Write(m_tItemCount) || !m_pDataFile->Write(m_tIndexOffset) ||
      !m_pDataFile->Write(m_tIndexBucketCount) || !m_pDataFile->Write(m_tAttributesOffset) ||
      !m_pDataFile->Write(m_tAttributesCount)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write DS file header");
    return false;
  }
  try {
    m_pDataFile->Flush();
  } catch (const KxException&) {
    return false;
  }
  return true;
}
