/*
 * Reads the header of a version-7 master database and gives positioned access to its sections.
 * LoadHeader takes the magic number, the checksum, the directory and the info record in file
 * order, and the directory then drives the section readers: look up the id, seek to its offset,
 * read the fields. All reads share the one position in m_input, so a section reader moves it for
 * whoever reads next. Offsets count from m_logicalFileStart, which SetFilePosition adds and
 * GetDiskOffset subtracts. Before LoadHeader the directory is empty and lookups find nothing.
 */
#include "KxDBInputFile.h"

#include <cstdio>
#include <new>
#include <sstream>

#include "KxDBException.h"
#include "KxDBHeaderTypes.h"
#include "KxFileSystem.h"
#include "cKXException.h"

namespace {

// Lower-case digits without prefix or padding: 0x0000ABCD gives "abcd".
std::string Hex(unsigned int v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

}  // namespace

KxDBInputFile::KxDBInputFile(long bufferSize) : m_input(bufferSize) {}

KxDBInputFile::~KxDBInputFile() {
  // An exception leaving a destructor would end the process, so a failing Close is swallowed here;
  // call Close directly to see the error.
  if (m_opened) {
    try {
      m_input.Close();
    } catch (...) {
    }
  }
}

void KxDBInputFile::Open(const std::string& path) {
  m_input.Open(KxPath(path), "rb");
  // Reached when the open did not throw, so a new reader whose open failed has nothing for the
  // destructor to close.
  m_opened = true;
}

void KxDBInputFile::SetEncryption(bool on) { m_input.SetEncryption(on); }

void KxDBInputFile::Close() {
  // Cleared first: if Close throws, the destructor does not try again.
  m_opened = false;
  m_input.Close();
}

void KxDBInputFile::LoadHeader() {
  // This is the logical start, not necessarily the first byte of the file.
  SetFilePosition(0);
  m_magicNumber.Read(m_input);
  if (m_magicNumber.GetValue() == KXDB_MAGIC_V6) {
    throw KxDBException(eDBFormatError, "Version 6 database; not supported");
  }
  if (m_magicNumber.GetValue() != KXDB_MAGIC_V7) {
    throw KxDBException(eDBFormatError, "Incorrect magic number: 0x" + Hex(m_magicNumber.GetValue()));
  }
  m_checksum.Read(m_input);
  ReadDirectory();
  ReadDBInfo();
}

void KxDBInputFile::ReadDirectory() {
  m_directorySize.Read(m_input);
  // The field holds bytes. The division drops a remainder, so 9 bytes give 0 entries and 655359
  // bytes give 65535, which still passes the limit.
  const size_t count = m_directorySize.GetValue() / 10;
  if (count > s_directoryCountMax) {
    throw cKXException("KxDBInputFile::ReadDirectory()", "Invalid Directory Count", "", 0);
  }
  // Each entry is 10 bytes: a count the file cannot hold is not allocated.
  if (count * 10 > m_input.BytesLeft()) {
    throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  }
  // Sized in a local vector and swapped in afterwards, so a failed allocation leaves the entries
  // of m_pFileDirectory as they were.
  std::vector<KxDBDirectoryEntryType> directory;
  try {
    directory.resize(count);
  } catch (const std::bad_alloc&) {
    throw cKXException("KxDBInputFile::ReadDirectory()", "Failed to Allocate KxDBDirectoryEntryType", "", 0);
  }
  m_pFileDirectory.swap(directory);
  // The fields are read in file order, 2 + 4 + 4 bytes, which makes up the 10 bytes per entry used
  // above.
  for (KxDBDirectoryEntryType& e : m_pFileDirectory) {
    e.m_headerID.Read(m_input);
    e.m_headerOffset.Read(m_input);
    e.m_headerSize.Read(m_input);
  }
}

void KxDBInputFile::ReadDBInfo() {
  const KxDBDirectoryEntryType* e = GetDirectoryEntry(KXDB_DB_INFO_RECORD);
  // A file without this section is accepted; m_dbInfo keeps what it had, which is zero in a new
  // reader.
  if (e == nullptr) return;
  SetFilePosition(e->m_headerOffset.GetValue());
  // Filled in a local and assigned last, so a short read does not leave m_dbInfo half updated.
  KxDBDirectoryInfoType info;
  info.m_currentVersion.Read(m_input);
  info.m_previousVersion.Read(m_input);
  info.m_year.Read(m_input);
  info.m_month.Read(m_input);
  info.m_day.Read(m_input);
  m_dbInfo = info;
}

// A linear search in file order, so the earlier of two entries with the same id wins. The pointer
// refers into m_pFileDirectory and dangles once ReadDirectory replaces it.
const KxDBDirectoryEntryType* KxDBInputFile::GetDirectoryEntry(unsigned short id) const {
  for (const KxDBDirectoryEntryType& e : m_pFileDirectory) {
    if (e.m_headerID.GetValue() == id) return &e;
  }
  return nullptr;
}

void KxDBInputFile::GetDate(unsigned short& year, unsigned short& month, unsigned short& day) const {
  year = m_dbInfo.m_year.GetValue();
  month = m_dbInfo.m_month.GetValue();
  day = m_dbInfo.m_day.GetValue();
}

void KxDBInputFile::SetDate(unsigned short year, unsigned short month, unsigned short day) {
  m_dbInfo.m_year.SetValue(year);
  m_dbInfo.m_month.SetValue(month);
  m_dbInfo.m_day.SetValue(day);
}

void KxDBInputFile::LoadRTxUInfo(KxDBRTxUInfoType& info) {
  const KxDBDirectoryEntryType* e = GetDirectoryEntry(KXDB_DB_RTXU_INFO);
  if (e == nullptr) return;
  SetFilePosition(e->m_headerOffset.GetValue());
  KxDBRTxUInfoType read;
  read.m_updateType.Read(m_input);
  read.m_eventId.Read(m_input);
  read.m_reasonId.Read(m_input);
  info = read;
}

// Section 295 is required and 305 optional: counts 7 and 5 give 12, and 7 alone stays 7. `count`
// is written after the last read, and the position ends behind the last count read.
void KxDBInputFile::LoadSiteCount(unsigned int& count) {
  const KxDBDirectoryEntryType* e = GetDirectoryEntry(KXDB_DB_SITE_LIST_70);
  if (e == nullptr) throw KxDBException(eDBFormatError, "Site list directory entry not found.");
  SetFilePosition(e->m_headerOffset.GetValue());
  KxDBLongFieldType first;
  first.Read(m_input);
  unsigned int total = first.GetValue();
  if (const KxDBDirectoryEntryType* second = GetDirectoryEntry(KXDB_DB_SITE_LIST_71)) {
    SetFilePosition(second->m_headerOffset.GetValue());
    KxDBLongFieldType more;
    more.Read(m_input);
    total += more.GetValue();
  }
  count = total;
}

void KxDBInputFile::GetSiteCount(unsigned int& count) {
  // Saved as a logical offset, because SetFilePosition adds the logical start again.
  long offset = GetDiskOffset();
  LoadSiteCount(count);
  SetFilePosition(static_cast<size_t>(offset));
}

size_t KxDBInputFile::LoadListHeader(unsigned int& count) {
  // A compact value takes 1 or 5 bytes: 7F reads as 127, and 80 00 00 01 2C reads as 300.
  KxDBDatabaseExtValue<unsigned int, unsigned char> v;
  size_t used = v.Read(m_input);
  count = v.GetValue();
  return used;
}

void KxDBInputFile::LoadEntryHeader(unsigned short& type, unsigned int& length) {
  KxDBShortFieldType t;
  KxDBDatabaseExtValue<unsigned int, unsigned char> l;
  t.Read(m_input);
  l.Read(m_input);
  type = t.GetValue();
  length = l.GetValue();
}

void KxDBInputFile::LoadEntryHeader(unsigned short& first, unsigned short& second, unsigned int& length) {
  KxDBShortFieldType a, b;
  KxDBDatabaseExtValue<unsigned int, unsigned char> l;
  a.Read(m_input);
  b.Read(m_input);
  l.Read(m_input);
  first = a.GetValue();
  second = b.GetValue();
  length = l.GetValue();
}

void KxDBInputFile::LoadSiteHeader(unsigned short& id, unsigned int& length, unsigned char& flags) {
  KxDBShortFieldType i;
  KxDBDatabaseExtValue<unsigned int, unsigned char> l;
  KxDBByteFieldType f;
  i.Read(m_input);
  l.Read(m_input);
  f.Read(m_input);
  id = i.GetValue();
  length = l.GetValue();
  flags = f.GetValue();
}

void KxDBInputFile::SetFilePosition(size_t offset) {
  ssize_t pos = m_input.Tell();
  if (pos == -1) return;
  // With a logical start of 100, offset 12 means physical position 112. No seek is made when the
  // stream is already there.
  ssize_t target = static_cast<ssize_t>(offset) + m_logicalFileStart;
  if (pos == target) return;
  m_input.Seek(target, SEEK_SET);
}

void KxDBInputFile::Skip(unsigned long count) { m_input.Skip(count); }

long KxDBInputFile::GetDiskOffset() { return static_cast<long>(m_input.Tell()) - m_logicalFileStart; }

void KxDBInputFile::SetLogicalFileStart(unsigned long position) {
  // The position is physical, so it bypasses SetFilePosition. The seek comes first: if it throws,
  // the old start stays in force.
  m_input.Seek(static_cast<ssize_t>(position), SEEK_SET);
  m_logicalFileStart = static_cast<long>(position);
}

// Returns a physical position. With a directory entry the stream stays where it is; without one it
// is moved to the end of the file to measure it.
long KxDBInputFile::GetLogicalEOF() {
  if (const KxDBDirectoryEntryType* e = GetDirectoryEntry(KXDB_DB_LOGICAL_EOF)) {
    return static_cast<long>(e->m_headerOffset.GetValue()) + m_logicalFileStart;
  }
  m_input.GotoEOF();
  return static_cast<long>(m_input.Tell());
}

void KxDBInputFile::CloseRenameAndReopen(const std::string& from, const std::string& to) {
  m_input.Close();
  try {
    KxFileSystem::Move(KxPath(from), KxPath(to));
  } catch (...) {
    // The stream is already closed at this point, so the flag must drop before the error passes
    // on.
    m_opened = false;
    throw;
  }
  m_input.Open(KxPath(to), "rb");
}
