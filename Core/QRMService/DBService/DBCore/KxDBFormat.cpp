/*
 * Decodes the database's big-endian integers, compact values, strings, tagged lists and directory
 * through a cursor that the calls move forward. The larger readers are built from ReadByte,
 * ReadShort, ReadLong and ReadExtValue, so fields must be read in the order they are stored.
 * Tagged lists carry a length per entry, which lets a reader step over tags it does not know. The
 * compare functions stop at the first difference and can leave the cursor inside the stored
 * string.
 */
#include "KxDBFormat.h"

#include <algorithm>
#include <sstream>

#include "KxDBException.h"
#include "KxDBHeaderTypes.h"

unsigned char KxDBFormat::ReadByte(Reference& ref) {
  unsigned char b;
  ref.GetValue(&b, 1);
  return b;
}

unsigned short KxDBFormat::ReadShort(Reference& ref) {
  unsigned char b[2];
  ref.GetValue(b, 2);
  return static_cast<unsigned short>((b[0] << 8) | b[1]);
}

unsigned int KxDBFormat::ReadLong(Reference& ref) {
  unsigned char b[4];
  ref.GetValue(b, 4);
  // b[0] is widened to unsigned before the shift; as a promoted int, a value from 0x80 up would
  // reach the sign bit.
  return (static_cast<unsigned int>(b[0]) << 24) | (static_cast<unsigned int>(b[1]) << 16) |
         (static_cast<unsigned int>(b[2]) << 8) | b[3];
}

unsigned int KxDBFormat::ReadExtValue(Reference& ref) {
  unsigned char first = ReadByte(ref);
  // Only the top bit of a marker byte counts: FF 00 00 00 05 reads as 5, like the single byte 05.
  if (first < 0x80) return first;
  return ReadLong(ref);
}

void KxDBFormat::ReadString(Reference& ref, std::string& text) {
  unsigned int n = ReadExtValue(ref);
  for (unsigned int i = 0; i < n; ++i) {
    text.push_back(static_cast<char>(*ref));
    ++ref;
  }
}

void KxDBFormat::Skip(Reference& ref, std::uint64_t length) { ref += length; }

void KxDBFormat::ReadCategoryAndAttributeList(Reference& ref, KxCategoryListType& categories,
                                              KxAttributeListType& attributes) {
  unsigned int count = ReadExtValue(ref);
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short tag = ReadShort(ref);
    unsigned int length = ReadExtValue(ref);
    if (tag == KXDB_SIMPLE_CATEGORY) {
      categories.push_back(ReadShort(ref));
    } else {
      Skip(ref, length);
    }
  }
  count = ReadExtValue(ref);
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short tag = ReadShort(ref);
    unsigned int length = ReadExtValue(ref);
    if (tag == KXDB_SIMPLE_ATTRIBUTE) {
      attributes.insert(ReadByte(ref));
    } else {
      Skip(ref, length);
    }
  }
}

std::int64_t KxDBFormat::ReadIps(Reference& ref, std::vector<unsigned int>& ips) {
  ips.clear();
  unsigned int count = ReadExtValue(ref);
  // Each entry takes at least 3 bytes: never reserve more than the file holds.
  if (KxMappedMemoryManager* m = ref.GetManager()) {
    // With 30 bytes left, a stored count of 1000000 reserves room for 10 addresses.
    std::uint64_t left = m->GetFileSize() > ref.GetPosition() ? m->GetFileSize() - ref.GetPosition() : 0;
    ips.reserve(static_cast<size_t>(std::min<std::uint64_t>(count, left / 3)));
  }
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short tag = ReadShort(ref);
    unsigned int length = ReadExtValue(ref);
    if (tag == KXDB_LOCATION_IPV4) {
      ips.push_back(ReadLong(ref));
    } else {
      Skip(ref, length);
    }
  }
  // Includes skipped entries, so it can exceed ips.size().
  return count;
}

std::int64_t KxDBFormat::SkipIps(Reference& ref) {
  unsigned int count = ReadExtValue(ref);
  for (unsigned int i = 0; i < count; ++i) {
    ReadShort(ref);
    Skip(ref, ReadExtValue(ref));
  }
  return count;
}

int KxDBFormat::CompareUrlHostname(const std::string& data, Reference& ref, bool exactMatchSearch) {
  const size_t n = ReadExtValue(ref);
  if (exactMatchSearch && n != data.size()) return -2;
  for (size_t i = 0; i < n && i < data.size(); ++i) {
    // Signed comparison puts bytes from 0x80 up before ASCII: 0xE9 is -23, 'a' is 97.
    signed char stored = static_cast<signed char>(ReadByte(ref));
    signed char given = static_cast<signed char>(data[i]);
    if (given != stored) return given > stored ? 1 : -1;
  }
  // The common part is equal, so the shorter string sorts first. If data is the shorter one, the
  // stored string's remaining bytes are still unread.
  if (data.size() == n) return 0;
  return data.size() < n ? -1 : 1;
}

int KxDBFormat::CompareUrlFilename(const std::string& data, Reference& ref) {
  const size_t n = ReadExtValue(ref);
  if (n == 0) return 0;
  // Needed before the loop, which reads data[0] without a test.
  if (data.empty()) return -1;
  for (size_t i = 0;; ++i) {
    signed char stored = static_cast<signed char>(ReadByte(ref));
    signed char given = static_cast<signed char>(data[i]);
    if (given != stored) return given < stored ? -1 : 1;
    // Tested before the end of data, so equal strings match. Stored "/docs" against data
    // "/docs/a.html" returns 0 after 5 bytes; against data "/doc" it returns -1 after 4.
    if (i + 1 == n) return 0;
    if (i + 1 == data.size()) return -1;
  }
}

unsigned int KxDBFormat::ReadDirectoryEntries(Reference& ref, DirEntryList_t& entries, unsigned int& dbChecksum,
                                              bool& isV7Database) {
  // Outputs are reset before the magic number is checked, so a wrong one leaves an empty list and
  // checksum 0.
  dbChecksum = 0;
  isV7Database = false;
  entries.clear();
  unsigned int magic = ReadLong(ref);
  if (magic != KXDB_MAGIC_V7) {
    std::ostringstream s;
    s << "Incorrect magic number: 0x" << std::hex << magic;
    throw KxDBException(eDBFormatError, s.str());
  }
  dbChecksum = ReadLong(ref);
  isV7Database = true;
  unsigned int length = ReadLong(ref);
  // An entry takes 2 + 4 + 4 = 10 bytes. A length of 25 gives 2 entries and leaves the last 5
  // bytes unread, though 25 is returned.
  const size_t count = length / 10;
  if (KxMappedMemoryManager* m = ref.GetManager()) {
    std::uint64_t left = m->GetFileSize() > ref.GetPosition() ? m->GetFileSize() - ref.GetPosition() : 0;
    entries.reserve(static_cast<size_t>(std::min<std::uint64_t>(count, left / 10)));
  }
  for (size_t i = 0; i < count; ++i) {
    DirectoryEntry e;
    e.m_id = static_cast<std::int16_t>(ReadShort(ref));
    e.m_offset = static_cast<std::int32_t>(ReadLong(ref));
    e.m_size = static_cast<std::int32_t>(ReadLong(ref));
    entries.push_back(e);
  }
  return length;
}

unsigned int KxDBFormat::ReadDirectoryEntries(Reference& ref, DirEntryList_t& entries) {
  unsigned int checksum;
  bool v7;
  return ReadDirectoryEntries(ref, entries, checksum, v7);
}
