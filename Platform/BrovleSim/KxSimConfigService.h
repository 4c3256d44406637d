#ifndef KXSIMCONFIGSERVICE_H
#define KXSIMCONFIGSERVICE_H

#include <string>

#include "KxConfigServiceBase.h"
// After the interface: the template reads its names.
#include "KxSimService.h"

// Values from the store's "config" section ({ "<path>": "<text>" }), each
// answered as one wide string; "/KestrionSystem/I18N/KestrionLanguage" is
// "en" while the section does not name it. Another path that is not listed
// answers KX_SIM_NOT_FOUND. Path callbacks and the "Connection" monitor fire
// on demand (FireCallback, FireConnection).
class KxSimConfigService : public KxSimService<KxConfigServiceBase> {
 public:
  static const char* const kLanguagePath;  // "/KestrionSystem/I18N/KestrionLanguage"

  static KxSimConfigService& Instance();
  KxErrorCode GetValue(const KxWString& path, KxRawData& value) override;
  // Stores `text` under `path` in the store (no callback runs).
  void SetValue(const std::string& path, const std::string& text);
};

#endif
