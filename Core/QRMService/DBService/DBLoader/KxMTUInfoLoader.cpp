/*
 * Decodes sets of weighted terms, each set with a category and a threshold, into a local list that
 * goes to the category agent once the last set is read. Records have no overall length to skip by,
 * so a term that will be rejected is still read field by field.
 */
#include "KxMTUInfoLoader.h"

#include "KxCategoryAgent.h"
#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;

KxMTUInfoLoader::KxMTUInfoLoader() : m_logger("FilteringService.Database.Load") {}
KxMTUInfoLoader::~KxMTUInfoLoader() = default;

void KxMTUInfoLoader::Load(KxDBInputFile& file) {
  if (!SeekSection(file, KXDB_DB_MTU_INFO, "KxMTUInfoLoader", m_logger)) return;
  KxEncryptedInputFile& in = file.GetInputStream();
  KxMTU::mtuSets_t sets;
  const std::uint32_t setCount = ReadLong(in);
  for (std::uint32_t s = 0; s < setCount; ++s) {
    KxMTU::mtuSet_t set;
    set.catId = ReadShort(in);
    set.threshold = ReadShort(in);
    const std::uint32_t terms = ReadCompact(in);
    DIAG_LOG(m_logger, LV_DEBUG,
             "category " << set.catId << ", threshold " << set.threshold << ", num terms " << terms);
    for (std::uint32_t t = 0; t < terms; ++t) {
      KxMTU::mtuTerm_t term;
      ReadText(in, ReadCompact(in), term.str);
      const unsigned type = ReadByte(in);
      bool drop = false;
      if (type > KxPattern::PREFIX) {
        DIAG_LOG(m_logger, LV_WARN, "unknown type " << type << ", skipping term.");
        // Only marked here: the weight and target still follow in the stream, and leaving the loop
        // now would make the next term start in the middle of this one.
        drop = true;
      }
      // Weights are signed: stored 0xFFFF becomes -1.
      term.weight = static_cast<std::int16_t>(ReadShort(in));
      const unsigned target = ReadByte(in);
      if (target > KxMTU::TARGET_FULL_URL) {
        DIAG_LOG(m_logger, LV_WARN, "unknown target " << target << ", skipping term.");
        drop = true;
      }
      // Both checks have run by now, so a term with a bad type and a bad target logs two warnings.
      if (drop) continue;
      term.type = static_cast<KxPattern::Type_t>(type);
      term.target = static_cast<KxMTU::Target_t>(target);
      term.pattern.reset();
      DIAG_LOG(m_logger, LV_DEBUG,
               "term " << term.str << ", type " << type << ", weight " << term.weight << ", target " << target);
      set.terms.push_back(term);
    }
    // A set is kept even if all its terms were dropped.
    sets.push_back(set);
  }
  KxCategoryAgent::itself()->SetMTUData(sets);
}
