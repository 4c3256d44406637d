#ifndef KXSYSTEMWIDEPARAMSCACHE_H
#define KXSYSTEMWIDEPARAMSCACHE_H

#include "KxPolicyCacheBase.h"
#include "KxSingleton.h"
#include "KxWString.h"

// The system-wide parameters of the policy server: the I18N locale (e.g.
// "en_US") and the product language. The policy-server simulator feeds it;
// setting a value that differs runs the change callbacks. Thread-safe.
class KxSystemwideParamsCache : public KxPolicyCacheBase {
 public:
  KX_SINGLETON_SLOT(KxSystemwideParamsCache)
  // The process's cache (the slot's, else a built-in one).
  static KxSystemwideParamsCache& Instance();

  KxWString GetI18nLocale();
  KxWString GetKestrionLanguage();
  void SetI18nLocale(const KxWString& locale);
  void SetKestrionLanguage(const KxWString& language);

 private:
  KxWString m_locale = L"en_US";
  KxWString m_language = L"en";
};

#endif
