#ifndef KXDBLOADERFIELDS_H
#define KXDBLOADERFIELDS_H

#include <cstdint>
#include <functional>
#include <string>

#include "KxLogger.h"

class KxDBInputFile;
class KxEncryptedInputFile;
struct KxDBDirectoryEntryType;

// Field reads shared by the section loaders. Each throws cKXException
// (source "KxDBDatabaseField::Read()") when the stream cannot deliver the
// whole field: "Couldn't read one byte.", "Couldn't read a short value.",
// "Couldn't read a long value." or "Couldn't read raw data.".
namespace KxDBLoaderFields {

std::uint8_t ReadByte(KxEncryptedInputFile& in);
std::uint16_t ReadShort(KxEncryptedInputFile& in);
std::uint32_t ReadLong(KxEncryptedInputFile& in);
// Four bytes least significant first: how the safe-search and embedded-URL
// sections keep IPv4 addresses (a.b.c.d as d, c, b, a).
std::uint32_t ReadLongLsbFirst(KxEncryptedInputFile& in);
// The compact value: one byte, or a flag byte and a big-endian u32.
std::uint32_t ReadCompact(KxEncryptedInputFile& in);
// Exactly `length` bytes; a length beyond the end of the file fails before
// anything is allocated.
void ReadRaw(KxEncryptedInputFile& in, std::uint64_t length, std::string& out);
// ReadRaw, then the bytes before the first zero byte.
void ReadText(KxEncryptedInputFile& in, std::uint64_t length, std::string& out);

// The directory entry of `id`, positioned at; or null after the warning
// "<loader>::Load: directory entry not found: 0x<id in lower-case hex>".
const KxDBDirectoryEntryType* SeekSection(KxDBInputFile& file, unsigned short id, const char* loader,
                                          kstr::diag::KxLogger& logger);

// A list of typed entries at the current position: the list header, the
// debug record "<loader>::Load: loading <count> <what>", then `body` for each
// entry of `type` (standing at its body); other entries are stepped over.
void ForEachEntry(KxDBInputFile& file, unsigned short type, const char* loader, const char* what,
                  kstr::diag::KxLogger& logger, const std::function<void()>& body);

}  // namespace KxDBLoaderFields

#endif
