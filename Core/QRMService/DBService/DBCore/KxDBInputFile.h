#ifndef KXDBINPUTFILE_H
#define KXDBINPUTFILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "KxDBDatabaseField.h"
#include "KxEncryptedInputFile.h"

// Database info record (section 256).
struct KxDBDirectoryInfoType {
  KxDBLongFieldType m_currentVersion;
  KxDBLongFieldType m_previousVersion;
  KxDBShortFieldType m_year;
  KxDBShortFieldType m_month;
  KxDBShortFieldType m_day;
};
typedef KxDBDirectoryInfoType tagDirectoryInfo;

// One directory entry: section id, offset from the logical start, size.
struct KxDBDirectoryEntryType {
  KxDBShortFieldType m_headerID;
  KxDBLongFieldType m_headerOffset;
  KxDBLongFieldType m_headerSize;
};
typedef KxDBDirectoryEntryType tagDirectoryEntry;

// Real-time-update info record (section 297).
struct KxDBRTxUInfoType {
  KxDBByteFieldType m_updateType;
  KxDBLongFieldType m_eventId;
  KxDBLongFieldType m_reasonId;
};
typedef KxDBRTxUInfoType tagRTxUInfo;

// Reader of the version-7 master database container: magic, checksum,
// section directory, database info record, and positioned access with the
// readers of the small header shapes the sections share. Positions are
// offsets from the logical start (0 unless SetLogicalFileStart moves it).
//
// Format errors throw KxDBException (code eDBFormatError where stated); read
// failures throw cKXException. Nothing is caught here. The checksum is
// stored, not checked. One thread at a time; not copyable; not reused across
// files.
class KxDBInputFile {
 public:
  static const unsigned int s_directoryCountMax = 65535;

  // bufferSize: the read buffer (rounded up to the cipher block).
  explicit KxDBInputFile(long bufferSize = 65536);
  ~KxDBInputFile();
  KxDBInputFile(const KxDBInputFile&) = delete;
  KxDBInputFile& operator=(const KxDBInputFile&) = delete;

  // Opens the file ("rb"); the platform's KxFileException when it cannot.
  void Open(const std::string& path);
  // Deciphering on or off; after Open, before the first read.
  void SetEncryption(bool on);
  // Magic, checksum, directory and info record.
  void LoadHeader();
  void ReadDirectory();
  void ReadDBInfo();

  // The first entry with the id, or null.
  const KxDBDirectoryEntryType* GetDirectoryEntry(unsigned short id) const;
  const KxDBDirectoryEntryType* GetFileDirectory() const { return m_pFileDirectory.data(); }
  unsigned int GetFileDirectoryCount() const { return m_directorySize.GetValue() / 10; }

  unsigned int GetCurrentVersion() const { return m_dbInfo.m_currentVersion.GetValue(); }
  unsigned int GetPreviousVersion() const { return m_dbInfo.m_previousVersion.GetValue(); }
  void GetDate(unsigned short& year, unsigned short& month, unsigned short& day) const;
  void SetCurrentVersion(unsigned int v) { m_dbInfo.m_currentVersion.SetValue(v); }
  void SetPreviousVersion(unsigned int v) { m_dbInfo.m_previousVersion.SetValue(v); }
  void SetDate(unsigned short year, unsigned short month, unsigned short day);
  unsigned int GetMagicNumber() const { return m_magicNumber.GetValue(); }
  unsigned int GetChecksum() const { return m_checksum.GetValue(); }

  // Reads section 297 into `info` when the file has one; else leaves it.
  void LoadRTxUInfo(KxDBRTxUInfoType& info);
  // Site counts of sections 295 and 305 added (u32 arithmetic).
  // KxDBException "Site list directory entry not found." without 295.
  void LoadSiteCount(unsigned int& count);
  // The same, leaving the position where it was.
  void GetSiteCount(unsigned int& count);

  // Header readers at the current position; outputs are written only after
  // every part was read. LoadListHeader returns the bytes consumed (1 or 5).
  size_t LoadListHeader(unsigned int& count);
  void LoadEntryHeader(unsigned short& type, unsigned int& length);
  void LoadEntryHeader(unsigned short& first, unsigned short& second, unsigned int& length);
  void LoadSiteHeader(unsigned short& id, unsigned int& length, unsigned char& flags);

  void SetFilePosition(size_t offset);
  void Skip(unsigned long count);
  long GetDiskOffset();
  void SetLogicalFileStart(unsigned long position);
  long GetLogicalEOF();
  KxEncryptedInputFile& GetInputStream() { return m_input; }

  // Closes, moves `from` to `to` and opens `to`. A failed move throws (the
  // platform's KxFileException) and leaves the reader closed: it never goes
  // on with the file it had.
  void CloseRenameAndReopen(const std::string& from, const std::string& to);
  void Close();
  bool IsOpen() const { return m_opened; }

 private:
  KxDBDirectoryInfoType m_dbInfo;
  KxDBLongFieldType m_magicNumber;
  KxDBLongFieldType m_checksum;
  KxDBLongFieldType m_directorySize;
  std::vector<KxDBDirectoryEntryType> m_pFileDirectory;
  KxEncryptedInputFile m_input;
  bool m_opened = false;
  long m_logicalFileStart = 0;
};

#endif
