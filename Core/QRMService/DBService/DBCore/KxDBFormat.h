#ifndef KXDBFORMAT_H
#define KXDBFORMAT_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "KxMappedMemoryManager.h"

// Category numbers in the order found, and a set of attribute numbers.
typedef std::vector<unsigned short> KxCategoryListType;
typedef std::set<unsigned char> KxAttributeListType;

// Tags of the tagged lists.
enum KxDBLocationType : unsigned short { KXDB_LOCATION_IPV4 = 0xDEAF, KXDB_INVALID_LOCATION = 0xDEB0 };
enum KxDBCatType : unsigned short { KXDB_SIMPLE_CATEGORY = 0xF00D, KXDB_CATEGORY_INVALID = 0xF00E };
enum KxDBAttrType : unsigned short { KXDB_SIMPLE_ATTRIBUTE = 0xFEED, KXDB_ATTRIBUTE_INVALID = 0xFEEE };

// Stateless readers of the site data's encodings at a block-cache cursor.
// Each leaves the cursor after what it consumed. Multi-byte integers are
// big-endian and may straddle blocks. A value the cursor cannot deliver
// throws KxDBException (code 0) "Not enough data to getValue in
// KxMappedMemoryManager::Reference::GetValue()". Thread-safe (no state).
class KxDBFormat {
 public:
  struct DirectoryEntry {
    std::int16_t m_id;
    std::int32_t m_offset;
    std::int32_t m_size;
  };
  typedef std::vector<DirectoryEntry> DirEntryList_t;
  typedef KxMappedMemoryManager::Reference Reference;

  KxDBFormat() = default;
  virtual ~KxDBFormat() = default;

  static unsigned char ReadByte(Reference& ref);
  static unsigned short ReadShort(Reference& ref);
  static unsigned int ReadLong(Reference& ref);
  static unsigned int ReadExtValue(Reference& ref);
  // Appends the string's bytes (the string is not cleared).
  static void ReadString(Reference& ref, std::string& text);
  // Moves `length` bytes forward; an empty cursor does not move.
  static void Skip(Reference& ref, std::uint64_t length);

  // A tagged list of categories (0xF00D), then one of attributes (0xFEED);
  // other tags are skipped by their length. Appends; clears nothing.
  static void ReadCategoryAndAttributeList(Reference& ref, KxCategoryListType& categories,
                                           KxAttributeListType& attributes);
  // Empties `ips` and appends each 0xDEAF address; returns the entry count.
  static std::int64_t ReadIps(Reference& ref, std::vector<unsigned int>& ips);
  static std::int64_t SkipIps(Reference& ref);

  // Compares `data` with the stored string, bytes as signed 8-bit values:
  // -2 (exact search, lengths differ; only the length is consumed), -1 / 1
  // (data sorts before / after; the cursor stands after the differing byte),
  // 0 (equal).
  static int CompareUrlHostname(const std::string& data, Reference& ref, bool exactMatchSearch);
  // 0 when the stored filename is a prefix of `data` (an empty one always
  // is), -1 when `data` sorts before it, 1 after it.
  static int CompareUrlFilename(const std::string& data, Reference& ref);

  // Reads a container header; returns the directory length in bytes.
  // KxDBException eDBFormatError "Incorrect magic number: 0x..." otherwise.
  static unsigned int ReadDirectoryEntries(Reference& ref, DirEntryList_t& entries, unsigned int& dbChecksum,
                                           bool& isV7Database);
  static unsigned int ReadDirectoryEntries(Reference& ref, DirEntryList_t& entries);
};

#endif
