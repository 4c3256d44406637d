/*
 * Reads the protocol groups first and the protocols second, because each protocol is filed under a
 * group that must already be in the map. Load seeks to the section, and both helpers then continue
 * from wherever the stream stands, so their order is fixed by the data. The finished map is copied
 * into the saver as a plain list.
 */
#include "KxProtocolLoader.h"

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "KxIString.h"
#include "LangID.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;
using namespace kstr::WebFilter::DBSaver;

namespace {

// Reads a count, then that many pairs of language number and text. The database's language number
// is converted to a LangID before it is used as the key.
void ReadNames(KxEncryptedInputFile& in, kstr::LocString& names) {
  const std::uint32_t count = ReadCompact(in);
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    const kstr::LangID lang = kstr::LangID::FromKestrion(ReadShort(in));
    text.clear();
    in.ReadString(text);
    names.Set(lang, text);
  }
}

}  // namespace

KxProtocolLoader::KxProtocolLoader() : m_logger("FilteringService.Database.Load") {}

void KxProtocolLoader::Load(KxDBInputFile& file, KxDBSaver& saver) {
  // The older section is sought only when the newer one is missing; both are decoded the same way.
  if (!SeekSection(file, KXDB_DB_PROTOCOLS_77, "KxProtocolLoader", m_logger) &&
      !SeekSection(file, KXDB_DB_PROTOCOLS_62, "KxProtocolLoader", m_logger)) {
    return;
  }
  ProtocolCategoryMap_t groups;
  LoadProtocolCategories(file, groups);
  LoadProtocols(file, groups);
  ProtocolCategoryList_wt& list = saver.GetProtocolRef().categories;
  list.clear();
  for (const auto& g : groups) list.push_back(g.second);
}

void KxProtocolLoader::LoadProtocolCategories(KxDBInputFile& file, ProtocolCategoryMap_t& groups) const {
  KxEncryptedInputFile& in = file.GetInputStream();
  const std::uint32_t count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxProtocolLoader::LoadProtocolCategories: loading " << count << " protocol categories");
  for (std::uint32_t i = 0; i < count; ++i) {
    ProtocolCategory_wt group;
    // The map key stays unsigned while the stored number is signed: 40000 is filed under 40000 but
    // stored as -25536. The list order follows the unsigned key.
    const std::uint16_t number = ReadShort(in);
    group.categoryNumber = static_cast<std::int16_t>(number);
    ReadNames(in, group.categoryName);
    groups.emplace(number, group);
  }
}

void KxProtocolLoader::LoadProtocols(KxDBInputFile& file, ProtocolCategoryMap_t& groups) const {
  KxEncryptedInputFile& in = file.GetInputStream();
  const std::uint32_t count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxProtocolLoader::LoadProtocols: loading " << count << " protocols");
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    Protocol_wt p;
    p.protocolNumber = static_cast<std::int16_t>(ReadShort(in));
    const std::uint16_t group = ReadShort(in);
    p.categoryNumber = static_cast<std::int16_t>(group);
    // This field and the two after the disposition are read and ignored, to bring the stream to
    // the names.
    ReadShort(in);
    p.initialDisp = ReadShort(in);
    ReadShort(in);
    ReadShort(in);
    ReadNames(in, p.protocolName);
    const std::uint32_t criteria = ReadCompact(in);
    for (std::uint32_t c = 0; c < criteria; ++c) {
      text.clear();
      in.ReadString(text);
      ProtocolCriterion_wt criterion;
      KxIString::UTF8ToWide(std::string_view(text), criterion.rawStr);
      p.criteria.push_back(criterion);
    }
    // Looked up only after the names and criteria were consumed, so a protocol without a known
    // group can be dropped without disturbing the next one.
    auto found = groups.find(group);
    if (found != groups.end()) found->second.protocols.push_back(p);
  }
}
