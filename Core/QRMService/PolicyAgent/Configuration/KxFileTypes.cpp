/*
 * Builds the file-type table from a broker view and answers lookups by extension, number and id.
 * Load gathers the root role and then the others into one local Tables object through
 * LoadFileTypes, and publishes it at the end. Because the roles share that object, ids and
 * extensions accumulate from role to role, and the order of loading decides the ids. Lookups read
 * whichever snapshot is current.
 */
#include "KxFileTypes.h"

#include <algorithm>
#include <utility>

#include "BasicException.h"
#include "IFileType.h"
#include "IWebFiltering.h"
#include "KxUTF8String.h"
#include "KxUnicodeCase.h"
#include "MakeKxWString.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// Lower case by code point; invalid UTF-8 is kept as decoded (U+FFFD).
std::string LowerUtf8(const std::string& text) {
  // Folding works on decoded code points rather than bytes, so "Ärj" becomes "ärj".
  std::wstring wide;
  kstr::DecodeUTF8(text, wide);
  std::string out;
  for (wchar_t c : wide) kstr::AppendUTF8(out, static_cast<char32_t>(bt_towlower_32(static_cast<wint_t>(c))));
  return out;
}

}  // namespace

KxFileTypes& KxFileTypes::Instance() {
  static KxFileTypes s_instance;
  return s_instance;
}

// Starts with an empty table, so lookups before the first Load have something to read and simply
// miss.
KxFileTypes::KxFileTypes()
    : m_tables(std::make_shared<const Tables>()), m_logger("FilteringService.Policies.Lookup") {}

void KxFileTypes::Load(const IViewConstPtr& pView) {
  if (!pView) throw kstr::InvalidState("KxFileTypes::Load", "no broker view");
  refcnt_ptr<IWebFiltering> webFiltering = pView->GetGlobalContext().GetExtension<IWebFiltering>();
  refcnt_ptr<IRole> root = webFiltering ? webFiltering->GetRootRole() : refcnt_ptr<IRole>();
  if (!root) throw kstr::InvalidState("KxFileTypes::Load", "the view has no web-filtering root");
  Tables t;
  LoadFileTypes(*root, t);
  for (auto it = pView->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    // The root role was loaded first and must not be loaded again here, or its extensions could
    // take back those claimed by other roles.
    if (it.Current()->GetID() != root->GetID()) LoadFileTypes(*it.Current(), t);
  }
  m_tables.Publish(std::make_shared<const Tables>(std::move(t)));
}

void KxFileTypes::LoadFileTypes(const IRole& role, Tables& t) {
  std::map<std::int32_t, KxWString> names;
  std::map<std::int32_t, ListCollectionPtr<Extension>> collections;
  for (auto it = role.GetFileExtensionSets()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<IFileType> type = it.Current()->GetFileType();
    if (!type) continue;  // its file type was deleted
    const std::int32_t number = type->GetExternalID();
    // externalIDs also carries the numbers of roles loaded earlier, so the first name seen for a
    // number stays.
    if (std::find(t.externalIDs.begin(), t.externalIDs.end(), number) == t.externalIDs.end()) {
      t.externalIDs.push_back(number);
      names[number] = MakeKxWString(type->GetName());
    }
    ListCollectionPtr<Extension> extensions = it.Current()->GetExtensionCollection();
    if (extensions->GetCount() != 0) collections.emplace(number, extensions);  // the first one wins
  }
  // New ids follow number order within a role: 30, 10, 20 get ids 2, 0, 1. A later role's 15 gets
  // 3, because known numbers keep their ids.
  std::sort(t.externalIDs.begin(), t.externalIDs.end());
  // Covers numbers from earlier roles too, so this role can add extensions to a type that already
  // has an id.
  for (std::int32_t number : t.externalIDs) {
    int id;
    auto known = t.numberToId.find(number);
    if (known == t.numberToId.end()) {
      // The id is the index the name is about to take, so the map entry and the name must be added
      // together.
      id = static_cast<int>(t.idToFileType.size());
      t.numberToId.emplace(number, id);
      t.idToFileType.push_back(names[number]);
    } else {
      id = known->second;
    }
    auto c = collections.find(number);
    if (c == collections.end()) continue;
    for (auto e = c->second->GetIterator(); !e.AtEnd(); e.Next()) {
      std::string text = e.Current().GetValue();
      // The null marker is stored as an empty extension. Only one leading dot is dropped below, so
      // ".EXE" becomes "exe".
      if (text == kNullText) text.clear();
      text = LowerUtf8(text);
      if (!text.empty() && text[0] == '.') text.erase(0, 1);
      // Assignment lets the last claim win: with zip listed under 10 and 20, 20 comes later and
      // takes it.
      t.extensionToId[text] = id;
    }
  }
}

int KxFileTypes::GetFileTypeId(const std::string& extension) const {
  const KxSnapshot<Tables>::Reader tables(m_tables);
  auto it = tables->extensionToId.find(extension);
  return it == tables->extensionToId.end() ? -1 : it->second;
}

int KxFileTypes::GetFileTypeId(std::int16_t number) const {
  {
    // The inner scope ends the snapshot read before the warning is logged.
    const KxSnapshot<Tables>::Reader tables(m_tables);
    auto it = tables->numberToId.find(number);
    if (it != tables->numberToId.end()) return it->second;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Unknown file type id: " << number);
  return -1;
}

KxWString KxFileTypes::GetFileType(int fileTypeId) const {
  {
    const KxSnapshot<Tables>::Reader tables(m_tables);
    if (fileTypeId >= 0 && static_cast<std::size_t>(fileTypeId) < tables->idToFileType.size()) {
      return tables->idToFileType[fileTypeId];
    }
  }
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Unknown file type id: " << fileTypeId);
  return KxWString();
}

void KxFileTypes::Clear() {
  m_tables.Publish(std::make_shared<const Tables>());
}
