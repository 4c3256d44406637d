#include "KxDBValueClassFormat.h"

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "LangID.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;
using kstr::WebFilter::DBSaver::ValueClass_wt;

KxDBValueClassFormat::KxDBValueClassFormat() : m_logger("FilteringService.Database.Load") {}

void KxDBValueClassFormat::Load(KxDBInputFile& file, KxDBSaver& saver) {
  if (!SeekSection(file, KXDB_DB_VALUE_CLASSES, "KxDBValueClassFormat", m_logger)) return;
  kstr::WebFilter::DBSaver::ValueClasses_wt& list = saver.GetRiskClassRef();
  list.clear();
  KxEncryptedInputFile& in = file.GetInputStream();
  unsigned int count = 0;
  file.LoadListHeader(count);
  DIAG_LOG(m_logger, LV_DEBUG, "KxDBValueClassFormat::Load: loading " << count << " value classes");
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned short type = 0;
    unsigned int length = 0;
    file.LoadEntryHeader(type, length);
    if (type != KXDB_VALUE_CLASS) {
      file.Skip(length);
      continue;
    }
    ValueClass_wt vc;
    vc.id = ReadShort(in);
    unsigned int languages = 0;
    file.LoadListHeader(languages);
    for (unsigned int l = 0; l < languages; ++l) {
      const kstr::LangID lang = kstr::LangID::FromKestrion(ReadShort(in));
      ReadText(in, ReadShort(in), text);
      vc.name.Set(lang, text);
      ReadText(in, ReadShort(in), text);
      vc.description.Set(lang, text);
    }
    unsigned int categories = 0;
    file.LoadListHeader(categories);
    DIAG_LOG(m_logger, LV_DEBUG, "KxDBValueClassFormat::Load: loading " << categories << " categories");
    for (unsigned int c = 0; c < categories; ++c) vc.categories.push_back(ReadShort(in));
    list.push_back(vc);
  }
}
