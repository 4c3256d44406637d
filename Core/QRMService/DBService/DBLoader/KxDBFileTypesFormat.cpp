/*
 * Reads file types with their names and extensions into the saver's list, one complete entry at a
 * time.
 */
#include "KxDBFileTypesFormat.h"

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "LangID.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;
using kstr::WebFilter::DBSaver::FileType_wt;

KxDBFileTypesFormat::KxDBFileTypesFormat() : m_logger("FilteringService.Database.Load") {}

void KxDBFileTypesFormat::Load(KxDBInputFile& file, KxDBSaver& saver) {
  // The second section is sought only when the first is missing, which has then already logged a
  // warning. With neither, the saver's list stays untouched.
  if (!SeekSection(file, KXDB_DB_FILE_TYPES_77, "KxDBFileTypesFormat", m_logger) &&
      !SeekSection(file, KXDB_DB_FILE_TYPES, "KxDBFileTypesFormat", m_logger)) {
    return;
  }
  kstr::WebFilter::DBSaver::FileTypeList_wt& list = saver.GetFileTypeRef();
  list.clear();
  KxEncryptedInputFile& in = file.GetInputStream();
  std::string text;
  ForEachEntry(file, KXDB_FILE_TYPE, "KxDBFileTypesFormat", "file types", m_logger, [&] {
    FileType_wt ft;
    // The stored number is unsigned but kept as signed, so 65535 becomes -1.
    ft.fileTypeId = static_cast<std::int16_t>(ReadShort(in));
    unsigned int names = 0;
    file.LoadListHeader(names);
    for (unsigned int n = 0; n < names; ++n) {
      const kstr::LangID lang = kstr::LangID::FromKestrion(ReadShort(in));
      ReadText(in, ReadShort(in), text);
      ft.fileTypeName.Set(lang, text);
    }
    unsigned int extensions = 0;
    file.LoadListHeader(extensions);
    for (unsigned int e = 0; e < extensions; ++e) {
      // An extension's length takes one byte, so 255 bytes at most; a name's length takes two.
      ReadText(in, ReadByte(in), text);
      ft.extensions.push_back(text);
    }
    list.push_back(ft);
  });
}
