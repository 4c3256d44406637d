/*
 * Brings the root role's file types into line with the list loaded from the master database. The
 * role's types are read into plain records, the extensions on both sides are sorted, and
 * KxCompareVectors splits the differences into added, deleted and edited records, which are then
 * applied to the broker objects.
 */
#include "KxDBSaverFileTypes.h"

#include <algorithm>

#include "CompareNoCase.h"
#include "IRole.h"
#include "KxCompareVectors.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;

namespace {

// Extensions in case-insensitive order, so lists that differ only in case
// and order compare equal.
void SortExtensions(FileTypeList_wt& list) {
  for (FileType_wt& t : list) {
    std::stable_sort(t.extensions.begin(), t.extensions.end(),
                     [](const std::string& a, const std::string& b) { return kstr::CompareNoCase(a, b) < 0; });
  }
}

}  // namespace

void KxDBSaverFileTypes::Save(kstr::PolicyBroker::IViewPtr view) {
  // An empty list counts as nothing to save, so the role is not read at all.
  if (m_fileTypes.empty()) return;
  kstr::refcnt_ptr<MXE::IRole> root = RootRoleOf(*view);

  FileTypeList_wt existing;
  // Keeps the broker object behind each record, so an edited record can be traced to its object by
  // id.
  std::vector<kstr::refcnt_ptr<MXE::IFileType>> objects;
  kstr::PolicyBroker::CollectionPtr<MXE::IFileType> types = root->GetFileTypes();
  for (auto it = types->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::IFileType> t = it.Current();
    FileType_wt r;
    r.fileTypeId = static_cast<std::int16_t>(t->GetExternalID());
    r.fileTypeName = t->GetLocName();
    r.extensions = t->GetExtensions();
    existing.push_back(std::move(r));
    objects.push_back(t);
  }
  // A copy is sorted, so m_fileTypes keeps its loaded order.
  FileTypeList_wt database = m_fileTypes;
  SortExtensions(existing);
  SortExtensions(database);

  FileTypeList_wt added, deleted, edited;
  KxCompareVectors(existing, database, &CompareFileTypesAndExtension, &CompareFileTypes, added, deleted, edited);

  for (const FileType_wt& t : added) {
    DIAG_LOG(m_logger, LV_DEBUG, "file type added: " << t.fileTypeId);
    root->AddFileType(t.fileTypeName, t.fileTypeId, t.extensions);
  }
  for (const FileType_wt& t : edited) {
    for (const auto& object : objects) {
      // The id is narrowed exactly as it was for the record, so both sides compare alike.
      if (static_cast<std::int16_t>(object->GetExternalID()) != t.fileTypeId) continue;
      DIAG_LOG(m_logger, LV_DEBUG, "file type updated: " << t.fileTypeId);
      object->Checkout();
      object->SetLocName(t.fileTypeName);
      object->SetExtensions(t.extensions);
      break;
    }
  }
  if (!deleted.empty()) {
    DIAG_LOG(m_logger, LV_DEBUG, deleted.size() << " file types are no longer in the database; kept");
  }
}
