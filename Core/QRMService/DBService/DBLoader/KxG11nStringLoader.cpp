/*
 * Walks a list of numbered texts, each with several translations, and keeps the one whose language
 * number equals the configured product language. Load decides what to keep and LoadString decodes
 * it, both moving the same stream position, so unwanted translations must be skipped by their
 * exact length.
 */
#include "KxG11nStringLoader.h"

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "KxIString.h"
#include "KxQRMSvrIniParameters.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;

KxG11nStringLoader::KxG11nStringLoader() : m_logger("FilteringService.Database.Load") {}
KxG11nStringLoader::~KxG11nStringLoader() = default;

void KxG11nStringLoader::Load(KxDBInputFile& file, KxDBSaver& saver) {
  if (!SeekSection(file, KXDB_DB_G11N_STRINGS, "KxG11nStringLoader", m_logger)) return;
  G11nStringList_wt& list = saver.GetRTUStringRef();
  // Reached only when the section exists; without it the saver's old list stays.
  list.clear();
  const int language = KxQRMSvrIniParameters::getKestrionLanguage();
  KxEncryptedInputFile& in = file.GetInputStream();
  const std::uint32_t count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxG11nStringLoader::Load: loading " << count << " strings");
  for (std::uint32_t i = 0; i < count; ++i) {
    G11nString_wt s;
    s.id = ReadCompact(in);
    const std::uint32_t translations = ReadCompact(in);
    for (std::uint32_t t = 0; t < translations; ++t) {
      const std::uint32_t lang = ReadCompact(in);
      const std::uint32_t length = ReadCompact(in);
      // Compared as 64-bit signed values, so a negative setting cannot equal a large unsigned
      // number from the file.
      if (static_cast<std::int64_t>(lang) == language) {
        LoadString(file, length, s.str);
      } else {
        file.Skip(length);
      }
    }
    // Tested after the translations were consumed, so dropping id 1000 leaves the stream at the
    // next string.
    if (s.id <= 999) list.push_back(s);
  }
}

void KxG11nStringLoader::LoadString(KxDBInputFile& file, unsigned long length, KxWString& text) const {
  std::string bytes;
  ReadText(file.GetInputStream(), length, bytes);
  KxIString::UTF8ToWide(bytes.c_str(), text);
}
