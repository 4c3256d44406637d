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
  if (!SeekSection(file, KXDB_DB_FILE_TYPES_77, "KxDBFileTypesFormat", m_logger) &&
      !SeekSection(file, KXDB_DB_FILE_TYPES, "KxDBFileTypesFormat", m_logger)) {
    return;
  }
  kstr::WebFilter::DBSaver::FileTypeList_wt& list = saver.GetFileTypeRef();
  list.clear();
  KxEncryptedInputFile& in = file.GetInputStream();
  unsigned int count = 0;
  file.LoadListHeader(count);
  DIAG_LOG(m_logger, LV_DEBUG, "KxDBFileTypesFormat::Load: loading " << count << " file types");
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short type = 0;
    unsigned int length = 0;
    file.LoadEntryHeader(type, length);
    if (type != KXDB_FILE_TYPE) {
      file.Skip(length);
      continue;
    }
    FileType_wt ft;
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
      ReadText(in, ReadByte(in), text);
      ft.extensions.push_back(text);
    }
    list.push_back(ft);
  }
}
