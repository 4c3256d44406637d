#ifndef KXYESLIST_H
#define KXYESLIST_H

#include "KxLogger.h"
#include "KxStrategy.h"
#include "KxUrlList.h"
#include "KxUrlRegExList.h"

// A limited-access strategy: only the listed URLs and expressions pass.
// Built once by the policy load or a combination, then only read.
class KxYesList : public KxStrategy {
 public:
  explicit KxYesList(const KxWString& name);
  std::uint32_t GetPrecedence() const override { return YES_LIST_PRECEDENCE; }
  // PERMITTED_BY_YES_LIST or PERMIT_LIST_ONLY (SECURITY_OVERRIDE_BLOCKED
  // for a listed URL of a security-risk category without reputation when
  // the override is on); the block response is always the yes-list one.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
  // A text without "://" gets any scheme; the query or anchor part is
  // stored in the configured language's code page, as requests carry it.
  void AddUrl(const KxWString& url);
  void AddUrlRegEx(const KxWString& expression);
  void Union(const KxYesList& other);
  void Intersect(const KxYesList& other);

  const KxUrlList& GetUrlList() const { return m_urls; }
  const KxUrlRegExList& GetUrlRegExList() const { return m_regexs; }

 private:
  KxUrlList m_urls;
  KxUrlRegExList m_regexs;
  kstr::diag::KxLogger m_lookupLogger;
};

#endif
