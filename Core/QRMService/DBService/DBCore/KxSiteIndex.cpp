/*
 * Builds and searches an index over long filename lists in a database. InitializeFile opens the
 * main file and a scratch file; IndexFilenames, called per site record, then adds an 8-byte entry
 * to the first and the matching block to the second; FinalizeFile joins the two. Once the file is
 * mapped, GetIndexOffsets bisects the entries and follows the value to its block. The entries must
 * therefore be written in ascending key order, which holds as long as the site records are indexed
 * in file order.
 */
#include "KxSiteIndex.h"

#include <ostream>

#include "KxDBDatabaseField.h"
#include "KxDBException.h"
#include "KxDBFormat.h"
#include "KxDiagManager.h"
#include "KxEncryptedInputFile.h"
#include "KxFile.h"
#include "KxFileSystem.h"
#include "cKXException.h"

using kstr::diag::KxDiagManager;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

typedef KxDBDatabaseExtValue<unsigned int, unsigned char> Compact;

unsigned int ReadCompact(KxEncryptedInputFile& input) {
  Compact v;
  v.Read(input);
  return v.GetValue();
}

// Moves forward `bytes`, refusing to pass the end of the file.
void SkipBounded(KxEncryptedInputFile& input, std::uint64_t bytes) {
  // Compared in 64 bits before the cast below, so an oversized count cannot shrink to a small
  // skip.
  if (bytes > input.BytesLeft()) throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  input.Skip(static_cast<unsigned long>(bytes));
}

}  // namespace

// Leaves m_inspectionName empty, which tells the destructor that there is nothing to unregister.
KxSiteIndex::KxSiteIndex() : m_tempFile(s_writeBufferSize) {}

KxSiteIndex::KxSiteIndex(unsigned int type, long bufferSize)
    : KxIndex(type, bufferSize),
      m_tempFile(bufferSize),
      m_inspectionName("FilteringService.Database.Index.SiteIndex." + std::to_string(type)) {
  KxDiagManager::AddInspectable(m_inspectionName, this);
}

KxSiteIndex::~KxSiteIndex() {
  // Unregistered first, so that no inspection finds the object while it is being taken apart.
  if (!m_inspectionName.empty()) KxDiagManager::RemoveInspectable(m_inspectionName, this);
  m_memory.Close();
}

void KxSiteIndex::InitializeFile(const KxPath& filename, bool encrypted, unsigned int dbVersion,
                                 unsigned int dbSiteCount, unsigned int kestrionDBChecksum,
                                 unsigned int maxLoadMemory) {
  KxIndex::InitializeFile(filename, encrypted, dbVersion, dbSiteCount, kestrionDBChecksum, maxLoadMemory);
  KxPath temp("./dbtmptXXXXXX");
  KxFileSystem::CreateTempFile(temp);
  // Set before opening: an opened file deciphers its first region at once.
  m_tempFile.SetEncryption(encrypted);
  m_tempFile.Open(temp, "w+b");
  // FinalizeFile reopens and removes the scratch file by this name.
  m_tempFilename = temp.GetPath();
}

void KxSiteIndex::IndexFilenames(KxEncryptedInputFile& input) {
  const unsigned int protocolCount = ReadCompact(input);
  for (unsigned int p = 0; p < protocolCount; ++p) {
    const unsigned int protocolSize = ReadCompact(input);
    // The size counts from behind the size field: if that field ends at 1000 and holds 50, the
    // next protocol entry starts at 1050.
    const std::uint64_t nextProtOffset = static_cast<std::uint64_t>(input.Tell()) + protocolSize;
    SkipBounded(input, 2);  // the service
    // Two bytes per listed item; the 64-bit factor keeps the product from wrapping.
    SkipBounded(input, 2ull * ReadCompact(input));
    const unsigned int filenameCount = ReadCompact(input);
    if (filenameCount < static_cast<unsigned int>(s_minEntriesForIndexing)) {
      // A short list leaves no trace in either file; a later search for its position simply finds
      // nothing.
      input.Seek(static_cast<ssize_t>(nextProtOffset), SEEK_SET);
      continue;
    }
    // Every filename entry takes at least two bytes.
    if (filenameCount > input.BytesLeft() / 2) {
      throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
    }
    // Position of the first filename entry, equal to offsets[0]; searches must pass exactly this
    // value.
    const std::uint32_t key = static_cast<std::uint32_t>(input.Tell());
    std::vector<std::uint32_t> offsets;
    // The check above bounds this allocation: with 1000 bytes left, a count over 500 has already
    // been refused.
    offsets.reserve(filenameCount);
    substringRangeList_t ranges;
    substringRangeData_t lastRange{0, 0, 0};
    std::string lastFilename, filename;
    std::uint32_t lastIndex = 0;
    for (std::uint32_t j = 0; j < filenameCount; ++j) {
      offsets.push_back(static_cast<std::uint32_t>(input.Tell()));
      filename.clear();
      input.ReadString(filename);
      // Compares with the first name of the run, not with the previous name. For "a", "a/b",
      // "a/c", "b" the range grows to {0, 1} and {0, 2}, and "b" closes it. An empty first name is
      // a prefix of everything and takes in the whole list.
      if (j > 0 && filename.compare(0, lastFilename.size(), lastFilename) == 0) {
        lastRange = {lastIndex, j, 0};
      } else {
        // An endIndex of 0 means that no range is open; a real range ends at 1 or later because it
        // has at least two names.
        if (lastRange.endIndex != 0) {
          ranges.push_back(lastRange);
          lastRange = {0, 0, 0};
        }
        lastFilename = filename;
        lastIndex = j;
      }
      SkipBounded(input, 2ull * ReadCompact(input));
    }
    // Closes a run that reaches the last filename.
    if (lastRange.endIndex != 0) ranges.push_back(lastRange);

    // Relative to the first block, because the number of entries ahead of the blocks is not known
    // until the build ends. GetIndexOffsets adds the missing part.
    const unsigned int indexOffset = static_cast<unsigned int>(m_tempFile.Tell());
    m_mainFile.WriteLong(&key);
    m_mainFile.WriteLong(&indexOffset);
    const unsigned int n = filenameCount;
    m_tempFile.WriteLong(&n);
    for (std::uint32_t off : offsets) m_tempFile.WriteLong(&off);
    const unsigned int marker = s_substringRangeMarker;
    m_tempFile.WriteLong(&marker);
    const unsigned int rangeCount = static_cast<unsigned int>(ranges.size());
    m_tempFile.WriteLong(&rangeCount);
    for (const substringRangeData_t& r : ranges) {
      m_tempFile.WriteLong(&r.startIndex);
      m_tempFile.WriteLong(&r.endIndex);
    }
  }
}

void KxSiteIndex::FinalizeFile() {
  // Must be taken before the file is closed. With a 24-byte header and the write position at 48,
  // three entries were written.
  m_sitesIndexed = static_cast<unsigned int>((m_mainFile.Tell() - s_indexHeaderSize) / 8);
  // Both files are closed before they are reopened below, so that buffered output is on disk when
  // the blocks are copied.
  m_mainFile.Close();
  m_tempFile.Close();
  {
    KxFile index(KxPath(m_filename), "r+b");
    index.GotoEOF();
    KxFile scratch(KxPath(m_tempFilename), "rb");
    char buffer[1024];
    for (;;) {
      ssize_t n = scratch.Read(buffer, sizeof buffer);
      if (n <= 0) break;
      // Copied through plain file handles, so the blocks are appended byte for byte as the scratch
      // file holds them.
      index.Write(buffer, static_cast<size_t>(n));
    }
    scratch.Close();
    index.Close();
  }
  try {
    // The index already has its blocks here, so a scratch file that cannot be removed costs a
    // warning and not the build.
    KxFileSystem::RemoveIfExists(KxPath(m_tempFilename));
  } catch (const std::exception&) {
    DIAG_LOG(m_logger, LV_WARN, "KxSiteIndex::FinalizeFile: unable to remove temp file " << m_tempFilename);
  }
  KxIndex::FinalizeFile();
}

void KxSiteIndex::GetIndexOffsets(std::uint32_t searchOffset, std::uint32_t& offsetCount, Reference& ref,
                                  substringRangeList_t* substrRangeList) {
  offsetCount = 0;
  Reference search;
  if (!BinarySearch(searchOffset, search)) return;
  // Steps over the key to the value.
  KxDBFormat::Skip(search, 4);
  const std::uint32_t v = KxDBFormat::ReadLong(search);
  // Turns the relative value into a file position. With three entries and a 24-byte header the
  // blocks start at 24 + 24 = 48, so a value of 0 means 48 and a value of 420 means 468.
  const std::uint32_t indexOffset = v + s_indexHeaderSize + 8 * m_size;
  m_memory.Get(indexOffset, ref);
  offsetCount = KxDBFormat::ReadLong(ref);
  // Works with a cursor of its own, so `ref` stays on the first offset for the caller.
  GetFilenameSubstringRangeList(indexOffset, offsetCount, substrRangeList);
}

void KxSiteIndex::GetFilenameSubstringRangeList(std::uint32_t indexOffset, std::uint32_t offsetCount,
                                                substringRangeList_t* substrRangeList) {
  if (substrRangeList == nullptr) return;
  // Counted before the read, so failed attempts are included; a call without a list is not
  // counted.
  m_substringRangeLoads.Add(1);
  substrRangeList->clear();
  try {
    // Skips the count and the offsets: a block at 48 with 100 offsets has its marker at 48 + 4 +
    // 400 = 452. The sum is 64-bit because a large count would wrap 32 bits and land inside the
    // file.
    const std::uint64_t markerPos = static_cast<std::uint64_t>(indexOffset) + 4 + 4ull * offsetCount;
    Reference ref;
    // A position past the file leaves the cursor empty; the read then fails.
    m_memory.Get(markerPos > m_memory.GetFileSize() ? m_memory.GetFileSize() : static_cast<unsigned>(markerPos),
                 ref);
    if (KxDBFormat::ReadLong(ref) != s_substringRangeMarker) {
      DIAG_LOG(m_logger, LV_ERROR,
               "KxSiteIndex::GetFilenameSubstringRangeList "
                   << "Substring range marker not found: indexOffset = " << indexOffset);
      m_substringRangeErrors.Add(1);
      return;
    }
    const std::uint32_t count = KxDBFormat::ReadLong(ref);
    for (std::uint32_t i = 0; i < count; ++i) {
      substringRangeData_t r;
      r.startIndex = KxDBFormat::ReadLong(ref);
      r.endIndex = KxDBFormat::ReadLong(ref);
      // Not stored in the file; IndexFilenames writes just the two indexes, 8 bytes per range.
      r.dbOffset = 0;
      substrRangeList->push_back(r);
    }
  } catch (const KxDBException& e) {
    DIAG_LOG(m_logger, LV_ERROR,
             "KxSiteIndex::GetFilenameSubstringRangeList: indexOffset = " << indexOffset << ": " << e.what());
    m_substringRangeErrors.Add(1);
  } catch (const cKXException& e) {
    DIAG_LOG(m_logger, LV_ERROR,
             "KxSiteIndex::GetFilenameSubstringRangeList: indexOffset = " << indexOffset << ": "
                                                                          << e.getMessage(nullptr));
    m_substringRangeErrors.Add(1);
  }
}

void KxSiteIndex::GetStringFromRef(const Reference& ref, std::string& text) {
  // Reading moves a cursor, so the copy moves and the caller's reference stays put.
  Reference copy(ref);
  KxDBFormat::ReadString(copy, text);
}

void KxSiteIndex::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "KxSiteIndex ";
  m_memory.PrintSelf(stream, level);
  if (level == eDetails) {
    stream << std::endl << "\tm_errors: " << m_errors << std::endl;
    stream << "\tm_substringRangeLoads: " << GetSubstringRangeLoads() << std::endl;
    stream << "\tm_substringRangeErrors: " << GetSubstringRangeErrors() << std::endl;
    // Set by FinalizeFile, so an index that was mapped without being built by this object shows 0.
    stream << "\tm_sitesIndexed: " << m_sitesIndexed;
  }
}

void KxSiteIndex::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("errors", std::to_string(m_errors));
  inspector.report("substringRangeLoads", std::to_string(GetSubstringRangeLoads()));
  inspector.report("substringRangeErrors", std::to_string(GetSubstringRangeErrors()));
  inspector.report("sitesIndexed", std::to_string(m_sitesIndexed));
}
