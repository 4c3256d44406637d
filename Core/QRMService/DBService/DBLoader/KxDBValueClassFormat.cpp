/*
 * Reads value classes, each with its localised texts and category numbers, into the saver's
 * risk-class list.
 */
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
  // Without the section the method returns before the clear, so the saver's earlier classes
  // remain.
  if (!SeekSection(file, KXDB_DB_VALUE_CLASSES, "KxDBValueClassFormat", m_logger)) return;
  kstr::WebFilter::DBSaver::ValueClasses_wt& list = saver.GetRiskClassRef();
  list.clear();
  KxEncryptedInputFile& in = file.GetInputStream();
  std::string text;
  // The body must read every field of the entry, even an unwanted one, because ForEachEntry does
  // not reposition after it.
  ForEachEntry(file, KXDB_VALUE_CLASS, "KxDBValueClassFormat", "value classes", m_logger, [&] {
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
    // The numbers are stored as read, with no check that such a category exists.
    for (unsigned int c = 0; c < categories; ++c) vc.categories.push_back(ReadShort(in));
    // Added last, so a read failure inside the entry leaves this class out.
    list.push_back(vc);
  });
}
