/*
 * Implements the fixture's set-up, tear-down and readers, and the builder for category records.
 * Dump writes the committed model as lines of text, so that a test can compare the state before
 * and after a save as two strings. Committed supplies the view that Dump, Role and Category walk,
 * and the small helpers print the maps and the objects that refer to a category. A property takes
 * part in such a comparison only if Dump prints it.
 */
#include "KxDBSaverTestSupport.h"

#include <sstream>

#include "ICategoryNotification.h"
#include "IProtocolCriterion.h"
#include "IProtocolNotification.h"
#include "IKeyword.h"
#include "IRecategorizedUrl.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IUnfilteredUrl.h"

namespace kxsavertest {

// Only the number, name, parent and disposition vary; the rest is fixed. The name "News" gives the
// description "News sites", both stored under a default-constructed LangID.
kstr::WebFilter::DBSaver::Category_wt Record(std::uint16_t number, const std::string& name, std::uint16_t parent,
                                             std::uint16_t initialDisp) {
  kstr::WebFilter::DBSaver::Category_wt c;
  c.categoryNumber = number;
  c.parentCategory = parent;
  c.initialDisp = initialDisp;
  c.categoryName = kstr::LocString(kstr::LangID(), name);
  c.categoryDescription = kstr::LocString(kstr::LangID(), name + " sites");
  c.severity = MXE::ICategory::Severity::Low;
  c.hierarchy = 1;
  c.reputation = 40;
  return c;
}

// The reset comes first, so that the alerting service is set up on the fresh platform.
SaverFixture::SaverFixture() {
  kxtest::ResetPlatform();
  alertingService = std::make_unique<kxtest::FakeService<KxAlertingServiceBase>>(&alerting);
}

// Releases the view before the workspace that created it, and both before the broker. Restoring
// the defaults undoes a language set by a test, which would otherwise carry over into the next
// one.
SaverFixture::~SaverFixture() {
  m_view.reset();
  m_reader.reset();
  m_broker.reset();
  KxQRMSvrIniParameters::restoreDefaults();
}

// A second call builds the new broker before the old one is destroyed, because the assignment
// replaces the pointer last.
void SaverFixture::Connect() { m_broker = std::make_unique<kxtest::ConnectedBroker>(fx); }

// The workspace is created on first use and kept, while the view is dropped and made anew on each
// call.
kstr::PolicyBroker::IView& SaverFixture::Committed() {
  m_view.reset();
  if (!m_reader) m_reader = fx.NewWorkspace();
  m_view = m_reader->CreateView();
  return *m_view;
}

kstr::refcnt_ptr<MXE::IRole> SaverFixture::Role(const std::string& name) {
  // Walks the current m_view without renewing it, so after another save a test has to call
  // Committed again before searching.
  for (auto it = m_view->GetAllObjects<MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return {};
}

kstr::refcnt_ptr<MXE::ICategory> SaverFixture::Category(std::int32_t number) {
  for (auto it = m_view->GetAllObjects<MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  return {};
}

namespace {

// Writes each entry as " key=action/limit". The leading blank lets entries follow text already on
// the line, and an empty map adds nothing.
void Entries(std::ostream& out, const MXE::CategoryMap& map) {
  for (const auto& e : map.Entries()) {
    out << " " << e.first << "=" << e.second.GetAction() << "/" << e.second.GetBandwidth().GetLimit();
  }
}

void ProtocolEntries(std::ostream& out, const MXE::ProtocolMap& map) {
  for (const auto& e : map.Entries()) out << " " << e.first << "=" << e.second.GetAction();
}

// Works for any object type with GetCategory. An object whose category is null prints -1, as in
// "keyword -1".
template <class T>
void Referrers(std::ostream& out, const kstr::PolicyBroker::IView& view, const char* kind) {
  for (auto it = view.GetAllObjects<T>()->GetIterator(); !it.AtEnd(); it.Next()) {
    auto c = it.Current()->GetCategory();
    out << kind << " " << (c ? c->GetExternalID() : -1) << "\n";
  }
}

}  // namespace

std::string SaverFixture::Dump() {
  // Replaces m_view, so a reference obtained from an earlier Committed call is no longer valid
  // after a dump.
  kstr::PolicyBroker::IView& view = Committed();
  std::ostringstream out;
  for (auto it = view.GetAllObjects<MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
    auto c = it.Current();
    auto parent = c->GetParent();
    // A category without a parent prints 0 here, whereas a protocol without one prints -1 further
    // down.
    out << "category " << c->GetExternalID() << " " << c->GetName() << " parent "
        << (parent ? parent->GetExternalID() : 0) << " " << c->GetDescription() << "\n";
  }
  for (auto it = view.GetAllObjects<MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    auto role = it.Current();
    out << "role " << role->GetName();
    // The template is optional; its entries continue the role's own line, which is ended only
    // afterwards.
    if (auto tpl = role->GetCategorySetTemplate()) Entries(out, tpl->GetMap());
    out << "\n";
    for (auto s = role->GetCategorySets()->GetIterator(); !s.AtEnd(); s.Next()) {
      out << " set " << s.Current()->GetName();
      Entries(out, s.Current()->GetMap());
      out << "\n";
    }
    MXE::CatToRCCollectionPtr links = role->GetCatToRCs();
    for (auto l = links->GetIterator(); !l.AtEnd(); l.Next()) {
      // Reads as category/risk class, so an unset link between 12 and 3 prints " link 12/3 unset".
      out << " link " << l.Current()->GetCategory()->GetExternalID() << "/"
          << l.Current()->GetRiskClass()->GetExternalID() << (l.Current()->IsSet() ? "" : " unset") << "\n";
    }
    // Dispositions are printed as a count alone, so a change that keeps their number leaves this
    // line the same.
    out << " dispositions " << role->GetCategoryDispositions()->GetCount() << "\n";
    for (auto g = role->GetProtocolGroups()->GetIterator(); !g.AtEnd(); g.Next()) {
      out << " group " << g.Current()->GetExternalID() << " " << g.Current()->GetName() << "\n";
    }
    for (auto p = role->GetProtocols()->GetIterator(); !p.AtEnd(); p.Next()) {
      auto parent = p.Current()->GetParent();
      out << " protocol " << p.Current()->GetExternalID() << " " << p.Current()->GetName() << " in "
          << (parent ? parent->GetExternalID() : -1);
      auto criteria = p.Current()->GetCritera();
      for (auto c = criteria->GetIterator(); !c.AtEnd(); c.Next()) {
        // The criterion's bytes are copied as characters, with brackets marking where one
        // criterion ends and the next begins.
        out << " [" << std::string(c.Current()->GetData().begin(), c.Current()->GetData().end()) << "]";
      }
      out << "\n";
    }
    if (auto tpl = role->GetProtocolSetTemplate()) {
      out << " protocol template";
      ProtocolEntries(out, tpl->GetMap());
      out << "\n";
    }
    for (auto s = role->GetProtocolSets()->GetIterator(); !s.AtEnd(); s.Next()) {
      out << " protocol set " << s.Current()->GetName();
      ProtocolEntries(out, s.Current()->GetMap());
      out << "\n";
    }
    out << " protocol dispositions " << role->GetProtocolDispositions()->GetCount() << "\n";
    for (auto r = role->GetRiskClasses()->GetIterator(); !r.AtEnd(); r.Next()) {
      out << " risk class " << r.Current()->GetExternalID() << " " << r.Current()->GetName() << " "
          << r.Current()->GetLocDescription().Get() << "\n";
    }
  }
  // Notifications and the referrers below are read from the whole view, not per role, so they come
  // after the role loop.
  for (auto it = view.GetAllObjects<MXE::IProtocolNotification>()->GetIterator(); !it.AtEnd(); it.Next()) {
    auto p = it.Current()->GetProtocol();
    out << "protocol notification " << (p ? p->GetExternalID() : -1) << "\n";
  }
  Referrers<MXE::IKeyword>(out, view, "keyword");
  Referrers<MXE::IUnfilteredUrl>(out, view, "unfiltered");
  Referrers<MXE::IRecategorizedUrl>(out, view, "recategorized");
  Referrers<MXE::ICategoryNotification>(out, view, "notification");
  return out.str();
}

}  // namespace kxsavertest
