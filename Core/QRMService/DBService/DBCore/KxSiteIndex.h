#ifndef KXSITEINDEX_H
#define KXSITEINDEX_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KxEncryptedOutputFile.h"
#include "KxIndex.h"
#include "KxStripedCounter.h"

class KxEncryptedInputFile;

// The site index: for every protocol entry with at least 100 filenames, the
// positions of all its filename entries and its substring ranges (runs whose
// first filename is a prefix of every other filename of the run), so that a
// lookup can bisect long filename lists.
//
// File: the template's header; one 8-byte entry per indexed protocol entry
// (key: the filename-list position in the database, value: the position of
// its offsets block after the entries); then the offsets blocks: n, n
// offsets, 0x77C0FFEE, range count, ranges. The blocks are collected in a
// scratch file "./dbtmpt..." and appended at FinalizeFile.
//
// Built on the loading thread; searched from any number of threads once
// mapped (the two range counters are relaxed atomics).
class KxSiteIndex : public KxIndex<unsigned int, unsigned int> {
 public:
  struct substringRangeData_t {
    std::uint32_t startIndex;
    std::uint32_t endIndex;
    std::uint32_t dbOffset;
  };
  typedef std::vector<substringRangeData_t> substringRangeList_t;

  static const std::uint32_t s_substringRangeMarker = 0x77C0FFEE;
  static const int s_minEntriesForIndexing = 100;

  // Not registered for inspection.
  KxSiteIndex();
  // Registered under "FilteringService.Database.Index.SiteIndex.<type>".
  explicit KxSiteIndex(unsigned int type, long bufferSize = s_writeBufferSize);
  ~KxSiteIndex() override;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void InitializeFile(const KxPath& filename, bool encrypted, unsigned int dbVersion, unsigned int dbSiteCount,
                      unsigned int kestrionDBChecksum, unsigned int maxLoadMemory) override;
  // Indexes the protocol entries of one site record; `input` stands at the
  // protocol entry count and is left at the end of the record.
  void IndexFilenames(KxEncryptedInputFile& input);
  void FinalizeFile() override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // offsetCount 0 when the position is not indexed; otherwise n and `ref` on
  // the first element of the offsets array, and the ranges when a list is
  // given.
  void GetIndexOffsets(std::uint32_t searchOffset, std::uint32_t& offsetCount, Reference& ref,
                       substringRangeList_t* substrRangeList);
  // Reads the ranges after the offsets array; a missing marker or a read
  // error is logged and counted, never thrown.
  void GetFilenameSubstringRangeList(std::uint32_t indexOffset, std::uint32_t offsetCount,
                                     substringRangeList_t* substrRangeList);
  // Appends the string at a copy of `ref`.
  static void GetStringFromRef(const Reference& ref, std::string& text);

  std::uint64_t GetSubstringRangeLoads() const { return m_substringRangeLoads.Sum(); }
  std::uint64_t GetSubstringRangeErrors() const { return m_substringRangeErrors.Sum(); }

 private:
  KxStripedCounter m_substringRangeLoads;
  KxStripedCounter m_substringRangeErrors;
  KxEncryptedOutputFile m_tempFile;
  std::string m_tempFilename;
  std::string m_inspectionName;
};

#endif
