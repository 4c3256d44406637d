// liburldb's readers of a master database's risk-class (262) and
// protocol-category (263) sections, and their log data file writers. The
// first input byte picks; the rest is the section, read from its start.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxProtocolCategories.h"
#include "KxRiskClasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string path = std::string(P_tmpdir) + "/urldb_class_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, out);
  fclose(out);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  if (h != nullptr && h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") == 0) {
    KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
    const std::string xml = path + ".xml";
    // A new pointer holds no bytes yet: the database seeks it to the
    // section's offset before the reader runs, here the file's start.
    const bool ready = p != nullptr && KxFilePointerSeek(p, 0) == 0;
    if (ready && data[0] % 2 == 0) {
      KxRiskClasses classes;
      KxRiskClassesInit(&classes);
      if (KxRiskClassesReadSection(&classes, p) == 0) KxRiskClassesSaveLogDataToFile(&classes, xml.c_str());
      KxRiskClassesDestroy(&classes);
    } else if (ready) {
      KxProtocolCategories categories;
      KxProtocolCategoriesInit(&categories);
      if (KxProtocolCategoriesReadSection(&categories, p) == 0)
        KxProtocolCategoriesSaveLogDataToFile(&categories, xml.c_str());
      KxProtocolCategoriesDestroy(&categories);
    }
    KxFilePointerDestroy(p);
    h->m_vt.m_Close(h->m_filePtr);
    std::remove(xml.c_str());
  }
  if (h != nullptr) KxFileHandleDestroy(h);
  std::remove(path.c_str());
  return 0;
}
