/*
 * Collects permitted addresses and host names from up to three separate sections and passes them
 * on together. The IPv4 section gates the rest: without it the others are not even looked up. The
 * IPv6 section is optional, while the host-name section is required for the final call to happen.
 */
#include "KxPermittedIPLoader.h"

#include <cstring>
#include <string>
#include <vector>

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxPolicyAgent.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;

KxPermittedIPLoader::KxPermittedIPLoader() : m_logger("FilteringService.Database.Load") {}
KxPermittedIPLoader::~KxPermittedIPLoader() = default;

void KxPermittedIPLoader::Load(KxDBInputFile& file) {
  if (!SeekSection(file, KXDB_DB_PERMITTED_IPS, "KxPermittedIPLoader", m_logger)) return;
  KxEncryptedInputFile& in = file.GetInputStream();
  std::vector<KxInetAddress> ips;
  std::vector<std::string> names;
  std::string text;

  std::uint32_t count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxPermittedIPLoader::Load: loading " << count << " IPs");
  for (std::uint32_t i = 0; i < count; ++i) ips.emplace_back(ReadLong(in), 0);

  // These two warnings name the section in decimal.
  if (const KxDBDirectoryEntryType* e = file.GetDirectoryEntry(KXDB_DB_PERMITTED_IPS_V6)) {
    // Each section is reached by its own offset from the directory, so the order of the sections
    // in the file does not matter.
    file.SetFilePosition(e->m_headerOffset.GetValue());
    count = ReadCompact(in);
    DIAG_LOG(m_logger, LV_DEBUG, "KxPermittedIPLoader::Load: loading " << count << " IPv6 addresses");
    for (std::uint32_t i = 0; i < count; ++i) {
      ReadRaw(in, 16, text);
      std::uint32_t words[4];
      std::memcpy(words, text.data(), 16);
      // IPv6 addresses join the same list, behind the IPv4 ones.
      ips.emplace_back(words, 4, 0, true, false);
    }
  } else {
    // Only a warning: loading goes on with the IPv4 addresses alone.
    DIAG_LOG(m_logger, LV_WARN, "KxPermittedIPLoader::Load: directory entry not found: " << 310);
  }

  const KxDBDirectoryEntryType* domains = file.GetDirectoryEntry(KXDB_DB_PERMITTED_DOMAINS);
  if (!domains) {
    DIAG_LOG(m_logger, LV_WARN, "KxPermittedIPLoader::Load: directory entry not found: " << 279);
    // Leaves before the hand-over, so the addresses already read are discarded and the policy
    // agent keeps what it had.
    return;
  }
  file.SetFilePosition(domains->m_headerOffset.GetValue());
  count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxPermittedIPLoader::Load: loading " << count << " domains");
  for (std::uint32_t i = 0; i < count; ++i) {
    ReadText(in, ReadCompact(in), text);
    names.push_back(text);
  }
  KxPolicyAgent::itself()->setPermittedHosts(ips, names);
}
