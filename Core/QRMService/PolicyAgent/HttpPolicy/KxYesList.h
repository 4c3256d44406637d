#ifndef KXYESLIST_H
#define KXYESLIST_H

#include <vector>

#include "KxStrategy.h"

// A limited-access strategy: only the listed URLs and expressions pass.
// Built once by the policy load, then only read.
class KxYesList : public KxStrategy {
 public:
  explicit KxYesList(const KxWString& name) : KxStrategy(name) {}
  std::uint32_t GetPrecedence() const override { return YES_LIST_PRECEDENCE; }
  // Not decided here yet: throws std::logic_error.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
  void AddUrl(const KxWString& url) { m_urls.push_back(url); }
  void AddUrlRegEx(const KxWString& expression) { m_regexs.push_back(expression); }
  // The texts as added, in order.
  const std::vector<KxWString>& GetUrls() const { return m_urls; }
  const std::vector<KxWString>& GetUrlRegExs() const { return m_regexs; }

 private:
  std::vector<KxWString> m_urls;
  std::vector<KxWString> m_regexs;
};

#endif
