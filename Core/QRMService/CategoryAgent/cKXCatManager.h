#ifndef CKXCATMANAGER_H
#define CKXCATMANAGER_H

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ICategory.h"
#include "IRole.h"
#include "KxStripedRWMutex.h"
#include "KxRawData.h"
#include "KxWString.h"
#include "MakeTree.h"
#include "cKXCategory.h"

// The table of categories the filtering service knows: for every number its
// parent, reputation, hierarchy and texts by language, loaded from the main
// role of the policy broker and reloaded on every broker change of category
// objects. Hands out cKXCategory values pointing back at this manager, which
// must outlive them.
//
// Threading: readers hold the read lock for one lookup; Load builds the new
// table outside it (under the broker agent's view lock) and exchanges it
// under the write lock. Lock order: view lock, then this manager's lock.
class KxBrokerAgent;

// Reports a broker failure of a category-agent load: the broker agent's
// HandleException, then application event 0x41460035 naming `source`,
// except for the broker's outage, which the agent's record tells.
void KxReportBrokerLoadFailure(const std::exception& ex, const char* source);

class cKXCatManager {
 public:
  struct categoryDescription {
    KX_CATEGORY_LANG language = 0;
    std::string name;
    std::string description;
  };
  struct categoryEntry {
    std::uint16_t descriptionCount = 0;
    std::vector<categoryDescription> descriptions;
    KX_CATEGORY_NUMBER categoryNumber = 0;
    KX_CATEGORY_NUMBER parentCategory = 0;
    std::uint16_t reputation = 0;
    std::uint16_t hierarchy = 0;
  };
  typedef std::map<KX_CATEGORY_NUMBER, categoryEntry> categoryMap_t;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> RolePtr;

  explicit cKXCatManager(std::uint64_t configKey);
  virtual ~cKXCatManager();
  cKXCatManager(const cKXCatManager&) = delete;
  cKXCatManager& operator=(const cKXCatManager&) = delete;

  // Load through the virtual table.
  virtual void Execute() { Load(); }
  // Broker change registration: type 54 at priority Categories.
  virtual void RegisterForUpdate();
  virtual void DeregisterForUpdate();
  // Appends every entry but 65535, ascending; `out` is not emptied.
  virtual void getCategoryList(std::vector<cKXCategory>& out) const;
  // Throws KxException "the requested category number does not exist".
  virtual cKXCategory createCategory(KX_CATEGORY_NUMBER number) const;
  // Text in `language`, else language 0, else empty; KxException for an
  // unknown number.
  virtual void getCategoryName(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language) const;
  virtual void getCategoryDesc(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language) const;
  // True when the table holds the number.
  virtual bool isCustomCategory(KX_CATEGORY_NUMBER number);
  // Rebuilds the table from the broker's main role. Broker failures are
  // reported (KxReportBrokerLoadFailure) and keep the table; a failure of
  // the view lock itself throws.
  virtual void Load();
  virtual KxWString GetPolicyServerPath();

  void unload();
  // Sets one entry: the name and description in language 0, the parent,
  // reputation and hierarchy 0.
  void addCategory(KX_CATEGORY_NUMBER number, KX_CATEGORY_NUMBER parent, const std::string& name,
                   const std::string& description);
  // Appends every child of `parent`, ascending (65535 included).
  void getChildCategories(KX_CATEGORY_NUMBER parent, std::vector<cKXCategory>& out) const;
  // Adds the role's categories to `out`, parents before their children.
  void LoadCategories(const RolePtr& role, categoryMap_t& out);
  void GetCategoryDataFromOm(const kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory>& category,
                             categoryMap_t& out) const;
  void GetAllSubCategories(const kstr::PolicyBroker::CategoryTree::Node& node,
                           const kstr::PolicyBroker::CategoryTree& tree, categoryMap_t& out);

 protected:
  // Builds a table with `fill` under the broker agent's view lock and
  // installs it; a broker failure is reported in the name of `source` and
  // keeps the table.
  void LoadWith(const char* source, const std::function<void(KxBrokerAgent&, categoryMap_t&)>& fill);

 private:
  enum class Text { Name, Description };
  void getText(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language, Text which) const;
  cKXCategory Make(const categoryEntry& e) const;

  mutable KxStripedRWMutex m_locker{KxLockLevel::kCategoryManager, "cKXCatManager::m_locker"};
  categoryMap_t m_categories;
  std::uint64_t m_configKey;
  KxRawData m_data;
};

#endif
