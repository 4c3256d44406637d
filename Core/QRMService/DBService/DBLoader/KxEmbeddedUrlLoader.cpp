/*
 * Picks the newer embedded-URL section if the file has it, else the older one, and decodes it
 * front to back into three local lists tied together by a pattern index. The tables have no
 * offsets of their own, so each must be read to its last byte before the next can be found. A
 * running byte count tells whether the optional domain table follows. The agent sees the lists
 * only at the end, after the last read.
 */
#include "KxEmbeddedUrlLoader.h"

#include <cstring>

#include "KxCategoryAgent.h"
#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;

KxEmbeddedUrlLoader::KxEmbeddedUrlLoader() : m_logger("FilteringService.Database.Load") {}
KxEmbeddedUrlLoader::~KxEmbeddedUrlLoader() = default;

void KxEmbeddedUrlLoader::Load(KxDBInputFile& file) {
  const KxDBDirectoryEntryType* entry =
      SeekSection(file, KXDB_DB_EMBEDDED_URLS_77, "KxEmbeddedUrlLoader", m_logger);
  if (!entry) entry = SeekSection(file, KXDB_DB_EMBEDDED_URLS, "KxEmbeddedUrlLoader", m_logger);
  if (!entry) return;
  // The id of the section actually found decides below whether an IPv6 table is expected.
  const unsigned short id = entry->m_headerID.GetValue();
  const std::uint64_t size = entry->m_headerSize.GetValue();
  KxEncryptedInputFile& in = file.GetInputStream();
  KxEmbeddedUrl::IpToPatternIndexList_t ips;
  KxEmbeddedUrl::DomainToPatternIndexList_t domains;
  KxEmbeddedUrl::PatternIndexToPatternList_t patterns;
  std::string text;

  const std::uint32_t patternCount = ReadLong(in);
  std::uint64_t consumed = 4;
  DIAG_LOG(m_logger, LV_DEBUG, "KxEmbeddedUrlLoader::Load: loading " << patternCount << " regexes");
  for (std::uint32_t i = 0; i < patternCount; ++i) {
    const std::uint32_t index = ReadLong(in);
    const std::uint16_t length = ReadShort(in);
    ReadText(in, length, text);
    const std::uint16_t subExpression = ReadShort(in);
    patterns.emplace_back(index, KxEmbeddedUrl::UrlPattern(text, subExpression));
    // 4 index bytes, 2 length bytes and 2 sub-expression bytes plus the text. The stored length
    // counts even when the text is cut at a zero byte: "ab", 0, "cd" yields "ab" but adds 8 + 5 =
    // 13.
    consumed += 8 + length;
  }

  const std::uint32_t lists = ReadLong(in);
  consumed += 4;
  DIAG_LOG(m_logger, LV_DEBUG, "KxEmbeddedUrlLoader::Load: loading " << lists << " IP lists");
  for (std::uint32_t l = 0; l < lists; ++l) {
    const std::uint32_t index = ReadLong(in);
    const std::uint32_t count = ReadLong(in);
    consumed += 8;
    for (std::uint32_t a = 0; a < count; ++a) {
      // The address uses a different byte order from the index and count around it, hence the
      // separate reader.
      ips.emplace_back(KxInetAddress(ReadLongLsbFirst(in), 0), index);
      consumed += 4;
    }
  }

  const std::uint32_t names = ReadLong(in);
  consumed += 4;
  DIAG_LOG(m_logger, LV_DEBUG, "KxEmbeddedUrlLoader::Load: loading " << names << " names");
  for (std::uint32_t n = 0; n < names; ++n) {
    // The name table is read only to get past it: two 4-byte numbers, a 2-byte length and the
    // text, 10 + length bytes in all. None of it is kept.
    ReadLong(in);
    ReadLong(in);
    const std::uint16_t length = ReadShort(in);
    ReadRaw(in, length, text);
    consumed += 10 + length;
  }

  // The domain table is read only if at least 8 bytes remain. In the newer section, empty domain
  // and IPv6 tables are two 4-byte counts, exactly 8, so the domain count is still consumed and
  // the IPv6 count is read from the right place.
  if (size >= consumed + 8) {
    const std::uint32_t domainLists = ReadLong(in);
    DIAG_LOG(m_logger, LV_DEBUG, "KxEmbeddedUrlLoader::Load: loading " << domainLists << " domains");
    for (std::uint32_t l = 0; l < domainLists; ++l) {
      const std::uint32_t index = ReadLong(in);
      const std::uint32_t count = ReadLong(in);
      for (std::uint32_t d = 0; d < count; ++d) {
        ReadText(in, ReadCompact(in), text);
        domains.emplace_back(text, index);
      }
    }
  }

  if (id == KXDB_DB_EMBEDDED_URLS_77) {
    const std::uint32_t v6Lists = ReadLong(in);
    DIAG_LOG(m_logger, LV_DEBUG, "KxEmbeddedUrlLoader::Load: loading " << v6Lists << " IPv6 lists");
    for (std::uint32_t l = 0; l < v6Lists; ++l) {
      const std::uint32_t index = ReadLong(in);
      const std::uint32_t count = ReadLong(in);
      for (std::uint32_t a = 0; a < count; ++a) {
        ReadRaw(in, 16, text);
        std::uint32_t words[4];
        // Copies the 16 stored bytes unchanged, so the words keep the byte order of the file.
        std::memcpy(words, text.data(), 16);
        ips.emplace_back(KxInetAddress(words, 4, 0, true, false), index);
      }
    }
  }
  KxCategoryAgent::itself()->m_embeddedUrl.SetConfig(ips, domains, patterns);
}
