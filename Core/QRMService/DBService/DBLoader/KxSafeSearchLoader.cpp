/*
 * Reads consecutive tables of search-engine data: key and value pairs, IPv4 addresses, host names,
 * localised names and, in the newer section only, IPv6 addresses. Apart from the pairs, each table
 * is a list of groups made of an engine id, a count and the entries. Three maps are filled locally
 * and given to the policy agent at the end, while the localised names go directly into the saver's
 * list.
 */
#include "KxSafeSearchLoader.h"

#include <cstring>

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "KxPolicyAgent.h"
#include "LangID.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;

namespace {

// Builds an address from the next 16 bytes, copied without changing their order. The caller
// supplies the scratch string so that one buffer serves a whole loop.
KxInetAddress ReadV6(KxEncryptedInputFile& in, std::string& scratch) {
  ReadRaw(in, 16, scratch);
  std::uint32_t words[4];
  std::memcpy(words, scratch.data(), 16);
  return KxInetAddress(words, 4, 0, true, false);
}

}  // namespace

KxSafeSearchLoader::KxSafeSearchLoader() : m_logger("FilteringService.Database.Load") {}

void KxSafeSearchLoader::Load(KxDBInputFile& file, KxDBSaver& saver) {
  const KxDBDirectoryEntryType* entry = SeekSection(file, KXDB_DB_SAFE_SEARCH_77, "KxSafeSearchLoader", m_logger);
  if (!entry) entry = SeekSection(file, KXDB_DB_SAFE_SEARCH, "KxSafeSearchLoader", m_logger);
  if (!entry) return;
  // Taken from the entry that was found, since the two layouts differ only in the IPv6 table at
  // the end.
  const bool withV6 = entry->m_headerID.GetValue() == KXDB_DB_SAFE_SEARCH_77;
  KxEncryptedInputFile& in = file.GetInputStream();
  KxSafeSearch::IpMap_t ipMap;
  KxSafeSearch::DomainMap_t domainMap;
  KxSafeSearch::KeyMap_t keyMap;

  unsigned int records = 0;
  file.LoadListHeader(records);
  DIAG_LOG(m_logger, LV_DEBUG, "KxSafeSearchLoader::Load: loading " << records << " records");
  for (unsigned int i = 0; i < records; ++i) {
    const std::uint32_t engine = ReadLong(in);
    std::string key, value;
    in.ReadString(key);
    in.ReadString(value);
    // emplace leaves an existing key alone: with (1, "safe", "on") followed by (1, "safe", "off"),
    // engine 1 keeps "on".
    keyMap.emplace(engine, std::make_pair(key, value));
  }

  unsigned int groups = 0;
  file.LoadListHeader(groups);
  DIAG_LOG(m_logger, LV_DEBUG, "KxSafeSearchLoader::Load: loading " << groups << " IPs");
  for (unsigned int g = 0; g < groups; ++g) {
    const std::uint32_t engine = ReadLong(in);
    unsigned int count = 0;
    file.LoadListHeader(count);
    for (unsigned int a = 0; a < count; ++a) ipMap.emplace(KxInetAddress(ReadLongLsbFirst(in), 0), engine);
  }

  // The variable is reused: each list header overwrites it with the count of the next table.
  file.LoadListHeader(groups);
  DIAG_LOG(m_logger, LV_DEBUG, "KxSafeSearchLoader::Load: loading " << groups << " domains");
  for (unsigned int g = 0; g < groups; ++g) {
    const std::uint32_t engine = ReadLong(in);
    unsigned int count = 0;
    file.LoadListHeader(count);
    for (unsigned int d = 0; d < count; ++d) {
      std::string host;
      in.ReadString(host);
      domainMap.emplace(host, engine);
    }
  }

  // The list is not cleared here, so entries already in it stay in front of the new ones.
  kstr::WebFilter::DBSaver::SearchEngineList_wt& engines = saver.GetSafeSearchRef();
  file.LoadListHeader(groups);
  DIAG_LOG(m_logger, LV_DEBUG, "KxSafeSearchLoader::Load: loading " << groups << " names");
  for (unsigned int g = 0; g < groups; ++g) {
    // The engine id is read only to move past it; the saver's entries carry a language tag and a
    // name but no engine. Language 1 with "Suche" is stored as "de,Suche".
    ReadLong(in);
    unsigned int count = 0;
    file.LoadListHeader(count);
    for (unsigned int n = 0; n < count; ++n) {
      const kstr::LangID lang = kstr::LangID::FromKestrion(ReadShort(in));
      std::string name;
      in.ReadString(name);
      // Tags are ASCII, so they are UTF-8 already.
      engines.push_back(lang.GetIETFTag() + "," + name);
    }
  }

  // This table comes last, so for the older section reading simply ends after the names.
  if (withV6) {
    std::string scratch;
    file.LoadListHeader(groups);
    DIAG_LOG(m_logger, LV_DEBUG, "KxSafeSearchLoader::Load: loading " << groups << " IPv6 addresses");
    for (unsigned int g = 0; g < groups; ++g) {
      const std::uint32_t engine = ReadLong(in);
      unsigned int count = 0;
      file.LoadListHeader(count);
      for (unsigned int a = 0; a < count; ++a) ipMap.emplace(ReadV6(in, scratch), engine);
    }
  }
  // Must stay behind the IPv6 loop, which still adds to the address map.
  KxPolicyAgent::itself()->SetSafeSearchConfig(ipMap, domainMap, keyMap);
}
