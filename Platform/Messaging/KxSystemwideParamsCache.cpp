/*
 * Keeps the locale and language texts behind one lock, hands out copies and calls Notify when a
 * value changes.
 */
#include "KxSystemwideParamsCache.h"

#include "Mutex.h"

KxSystemwideParamsCache& KxSystemwideParamsCache::Instance() {
  // A cache placed in the slot wins; the built-in one is created only when a caller first finds
  // the slot empty.
  if (KxSystemwideParamsCache* s = Slot()) return *s;
  static KxSystemwideParamsCache* s_builtIn = new KxSystemwideParamsCache();  // left alive for late users
  return *s_builtIn;
}

KxWString KxSystemwideParamsCache::GetI18nLocale() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_locale;
}

KxWString KxSystemwideParamsCache::GetKestrionLanguage() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_language;
}

void KxSystemwideParamsCache::SetI18nLocale(const KxWString& locale) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // Setting the current value again returns before Notify.
  if (locale == m_locale) return;
  m_locale = locale;
  Notify();
}

void KxSystemwideParamsCache::SetKestrionLanguage(const KxWString& language) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  if (language == m_language) return;
  m_language = language;
  Notify();
}
