/*
 * Gives the section loaders their common steps: finding a section, walking its typed entries and
 * reading single fields. SeekSection places the file, ForEachEntry consumes the headers, and the
 * caller's body reads the fields in stored order. Nothing here rewinds, so a field left unread
 * shifts all reads after it.
 */
#include "KxDBLoaderFields.h"

#include <cstring>
#include <ios>

#include "KxDBDatabaseField.h"
#include "KxDBInputFile.h"
#include "KxEncryptedInputFile.h"
#include "cKXException.h"

using namespace kstr::diag;

namespace KxDBLoaderFields {

std::uint8_t ReadByte(KxEncryptedInputFile& in) {
  KxDBByteFieldType f;
  f.Read(in);
  return f.GetValue();
}

std::uint16_t ReadShort(KxEncryptedInputFile& in) {
  KxDBShortFieldType f;
  f.Read(in);
  return f.GetValue();
}

std::uint32_t ReadLong(KxEncryptedInputFile& in) {
  KxDBLongFieldType f;
  f.Read(in);
  return f.GetValue();
}

std::uint32_t ReadLongLsbFirst(KxEncryptedInputFile& in) { return __builtin_bswap32(ReadLong(in)); }

std::uint32_t ReadCompact(KxEncryptedInputFile& in) {
  KxDBDatabaseExtValue<unsigned int, unsigned char> v;
  v.Read(in);
  return v.GetValue();
}

void ReadRaw(KxEncryptedInputFile& in, std::uint64_t length, std::string& out) {
  out.clear();
  if (length > in.BytesLeft()) throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  out.resize(static_cast<size_t>(length));
  KxDBDatabaseField<unsigned char*> raw;
  // The field gets the string's own buffer, so the string must already have its final size.
  raw.SetValue(reinterpret_cast<unsigned char*>(out.data()));
  raw.SetSize(out.size());
  raw.Read(in);
}

void ReadText(KxEncryptedInputFile& in, std::uint64_t length, std::string& out) {
  ReadRaw(in, length, out);
  // The stream still moves on by the full length: five bytes "abc", zero, "x" are consumed and
  // "abc" is kept. Text without a zero byte stays whole.
  out.resize(std::strlen(out.c_str()));
}

const KxDBDirectoryEntryType* SeekSection(KxDBInputFile& file, unsigned short id, const char* loader,
                                          kstr::diag::KxLogger& logger) {
  const KxDBDirectoryEntryType* entry = file.GetDirectoryEntry(id);
  if (!entry) {
    DIAG_LOG(logger, LV_WARN, loader << "::Load: directory entry not found: 0x" << std::hex << id);
    return nullptr;
  }
  file.SetFilePosition(entry->m_headerOffset.GetValue());
  return entry;
}

void ForEachEntry(KxDBInputFile& file, unsigned short type, const char* loader, const char* what,
                  kstr::diag::KxLogger& logger, const std::function<void()>& body) {
  unsigned int count = 0;
  file.LoadListHeader(count);
  DIAG_LOG(logger, kstr::diag::LV_DEBUG, loader << "::Load: loading " << count << " " << what);
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short entryType = 0;
    unsigned int length = 0;
    file.LoadEntryHeader(entryType, length);
    if (entryType == type) {
      // `length` is not used here, so the body must consume exactly its entry; otherwise the next
      // header is read from the wrong place.
      body();
    } else {
      file.Skip(length);
    }
  }
}

}  // namespace KxDBLoaderFields
