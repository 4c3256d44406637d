#ifndef KXKEYWORDAGENT_H
#define KXKEYWORDAGENT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxAgent.h"
#include "KxKeywordList.h"
#include "KxLogger.h"
#include "KxSingleton.h"
#include "cKXCategory.h"

// The agent that tells which categories a URL belongs to because of
// keywords. It owns the keyword lists (made by init) and turns their
// category numbers into keyword categories (reason 8) through the category
// agent. Deleting the published agent clears itself().
//
// Threading: matchKeywords runs on any request thread; the list's own lock
// serialises the searches. A returned expression stays valid for as long as
// the caller holds it, reloads included.
class KxKeywordAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxKeywordAgent)

  KxKeywordAgent();
  ~KxKeywordAgent() override;
  KxKeywordAgent(const KxKeywordAgent&) = delete;
  KxKeywordAgent& operator=(const KxKeywordAgent&) = delete;

  // The published agent, or null.
  static KxKeywordAgent* itself() { return Slot(); }

  void setYourself() override;
  // Creates the keyword list, which reads the broker at once.
  void init() override;
  void shutdown() override;

  // The keyword categories of `url` for the role (0: every role), each with
  // the expression that matched; returns the number of entries. A category
  // the category agent cannot build is left out (debug line).
  virtual int matchKeywords(const std::string& url, KX_ROLE_ID roleId, std::map<cKXCategory, KxRegExRef>& result) const;
  // A keyword category for every keyword entry of every role (appended).
  void getCategories(std::vector<cKXCategory>& categories);
  // The pattern text of a matched expression.
  std::string getString(const KxRegExRef& re) const { return re ? re->Original() : std::string(); }

  // The list, or null before init.
  KxKeywordList* GetKeywordList() const { return m_keywordList.get(); }

 private:
  std::unique_ptr<KxKeywordList> m_keywordList;
  kstr::diag::KxLogger m_logger;
};

#endif
