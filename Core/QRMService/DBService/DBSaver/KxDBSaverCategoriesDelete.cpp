// Deleting categories with everything that still refers to them.
#include <stdexcept>

#include "ICategoryNotification.h"
#include "IKeyword.h"
#include "IRecategorizedUrl.h"
#include "IUnfilteredUrl.h"
#include "KxApplication.h"
#include "KxDBSaverCategories.h"
#include "KxDBSaverReferences.h"
#include "KxDBSaverText.h"
#include "KxUTF8String.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;
using kstr::PolicyBroker::CollectionPtr;

namespace {
const KxErrorCode kCategoryMoved = 0x10010001;
}  // namespace

void KxDBSaverCategories::DeleteCategories(const IRolePtr& role, const CategoryList_wt& deleted) {
  for (const Category_wt& record : deleted) {
    ICategoryPtr category = FindCategory(record.categoryNumber);
    if (!category) {
      DIAG_LOG(m_logger, LV_INFO, "Category not found: " << record.categoryNumber);
      continue;
    }
    if (NotTheDatabases(*category)) {
      DIAG_LOG(m_logger, LV_INFO, "Category " << record.categoryNumber << " is not the database's: kept");
      continue;
    }
    if (!category->GetParent()) {
      // Children first: the root role's go with it, a delegated role's move
      // under "User-Defined". The walk restarts after each deletion.
      bool restart = true;
      while (restart) {
        restart = false;
        CollectionPtr<MXE::ICategory> all = m_pView->GetAllObjects<MXE::ICategory>();
        for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
          ICategoryPtr child = it.Current();
          ICategoryPtr parent = child->GetParent();
          if (parent.get() != category.get()) continue;
          kstr::PolicyBroker::IVersionedObjectPtr owner = child->GetOwner();
          if (owner && owner->GetID() == role->GetID() && !NotTheDatabases(*child)) {
            DeleteCategory(role, child);
            restart = true;
            break;
          }
          ICategoryPtr userDefined = FindCategory(static_cast<std::uint16_t>(USER_DEFINED_CATEGORY_EXT_ID));
          if (!userDefined) throw std::runtime_error("User-Defined Category not found. Bailing out");
          child->Checkout();
          child->SetParent(userDefined.get());
          if (KxApplication::Exists()) {
            const KxWString text = L"Custom Category: \"" + makeWideString(child->GetName()) +
                                   L"\" moved to Category \"User-Defined\".";
            KxApplication::Itself()->Log(kCategoryMoved, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1) << text << std::ends;
          }
        }
      }
    }
    DeleteCategory(role, category);
  }
}

void KxDBSaverCategories::DeleteCategory(const IRolePtr& /*role*/, const ICategoryPtr& category) {
  DeleteRef<MXE::IKeyword>(category);
  DeleteRef<MXE::IUnfilteredUrl>(category);
  DeleteRef<MXE::IRecategorizedUrl>(category);
  DeleteRef<MXE::ICategoryNotification>(category);
  RemoveRef<MXE::ICategorySet>(category);
  RemoveRef<MXE::ICategorySetTemplate>(category);
  RemoveCatToRC(category);

  Category_wt removed;
  removed.categoryNumber = static_cast<std::uint16_t>(category->GetExternalID());
  removed.categoryName = category->GetLocName();
  m_removeAlertList.push_back(removed);
  DIAG_LOG(m_logger, LV_DEBUG,
           "category deleted: \"" << kxdbsaver::EnglishName(removed.categoryName) << "\" (" << removed.categoryNumber
                                  << ") ");
  category->Delete();
}

template <class T>
void KxDBSaverCategories::DeleteRef(const ICategoryPtr& category) const {
  kxdbsaver::DeleteReferrers<T>(*m_pView, *category, [](const T& object) { return object.GetCategory(); });
}

template <class T>
void KxDBSaverCategories::RemoveRef(const ICategoryPtr& category) const {
  kxdbsaver::RemoveEntries<T>(*m_pView, *category);
}

void KxDBSaverCategories::RemoveCatToRC(const ICategoryPtr& category) const {
  CollectionPtr<MXE::IRole> roles = m_pView->GetAllObjects<MXE::IRole>();
  for (auto r = roles->GetIterator(); !r.AtEnd(); r.Next()) {
    bool restart = true;
    while (restart) {
      restart = false;
      MXE::CatToRCCollectionPtr links = r.Current()->GetCatToRCs();
      for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
        kstr::refcnt_ptr<MXE::ICatToRC> link = it.Current();
        if (link->GetCategory().get() != category.get()) continue;
        IRolePtr owner = link->GetOwner();
        owner->Checkout();
        owner->RemoveCatToRC(*link);
        restart = true;
        break;
      }
    }
  }
}
