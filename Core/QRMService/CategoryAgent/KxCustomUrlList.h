#ifndef KXCUSTOMURLLIST_H
#define KXCUSTOMURLLIST_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IRole.h"
#include "KxLogger.h"
#include "KxStripedRWMutex.h"
#include "KxRegEx.h"
#include "KxSmartUrlList.h"
#include "KxUrl.h"
#include "cKXCategory.h"

// The URLs and expressions that administrators placed into categories, one
// KxSmartUrlList per role, loaded from the policy broker and reloaded on
// every change of recategorised URLs (type 71).
//
// Ownership: the per-role lists point into the KxUrl and KxRegEx objects
// owned here, so the three containers are built together and exchanged
// together under the write lock. Lookups hold the read lock; Load reads the
// broker under the broker agent's view lock only and releases it before
// taking the write lock.
class KxCustomUrlList {
 public:
  typedef KxSmartUrlList<unsigned short> CustomUrlList_t;
  typedef std::vector<std::unique_ptr<KxUrl>> urlSet_t;
  typedef std::vector<std::unique_ptr<KxRegEx>> regexSet_t;
  typedef std::map<KX_ROLE_ID, CustomUrlList_t> RoleCustomsMap_t;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> RolePtr;

  KxCustomUrlList();
  virtual ~KxCustomUrlList();
  KxCustomUrlList(const KxCustomUrlList&) = delete;
  KxCustomUrlList& operator=(const KxCustomUrlList&) = delete;

  // Appends the category of the role's matching entry; role 0: one number
  // per role that matches, in ascending role id order.
  virtual void lookup(const KxUrl& url, KX_ROLE_ID role, std::vector<unsigned short>& out) const;
  // Rebuilds everything from the broker. A broker failure is reported
  // (KxReportBrokerLoadFailure) and keeps the previous lists; an
  // expression that does not compile is logged (event 0x21460038) and left
  // out.
  virtual void Load();
  virtual bool isEmpty() const;

  void RegisterForUpdate();
  void DeregisterForUpdate();
  // Changes the live lists at once.
  void addUrl(const KxUrl& url, KX_ROLE_ID role, unsigned short category);
  void addRegEx(const std::string& text, KX_ROLE_ID role, unsigned short category);

 private:
  struct Building {
    RoleCustomsMap_t roles;
    urlSet_t urls;
    regexSet_t regexs;
  };
  void clear();
  void GetCustomUrls(const RolePtr& mainRole, Building& out);
  void GetReCatUrlsByRole(const RolePtr& role, Building& out);
  void SaveString(KX_ROLE_ID role, unsigned short category, const std::string& text, Building& out);
  void SaveRegEx(KX_ROLE_ID role, unsigned short category, const std::string& text, Building& out);
  // Compiled expression, or null after logging the failure.
  std::unique_ptr<KxRegEx> Compile(const std::string& text);

  urlSet_t m_urls;
  regexSet_t m_regexs;
  RoleCustomsMap_t m_roleCustomsMap;
  mutable KxStripedRWMutex m_lock{KxLockLevel::kCustomUrlList, "KxCustomUrlList::m_lock"};
  kstr::diag::KxLogger m_logger;
};

#endif
