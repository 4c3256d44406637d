/*
 * Pins down how a view behaves as a working copy of the broker's model. Edits show at once in the
 * view that made them, reach the broker with Checkin and are dropped by Revert, while other views
 * see a commit only after Advance. Around that cycle the tests check object identity, check-outs
 * between workspaces, the records and stored properties a commit produces, and which calls are
 * refused. Most tests use the fixture's view on a minimal model and open a second view or
 * workspace where isolation matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include "ClearPassword.h"

#include "BrokerFixture.h"
#include "ICustomizedUrl.h"
#include "IRiskClass.h"
#include "IWebFiltering.h"
#include "Library.h"
#include "MakeKxWString.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::LangID;
using kstr::LocString;
using kstr::refcnt_ptr;

namespace {

// Wraps a text as a name in the default-constructed language, the same one the tests read it back
// with.
LocString ViewEn(const std::string& s) { return LocString(LangID(), s); }

// Copies a collection into a vector of handles, so tests can index it and go on editing without
// holding an iterator.
template <class T>
std::vector<refcnt_ptr<T>> All(const CollectionPtr<T>& c) {
  std::vector<refcnt_ptr<T>> out;
  for (auto it = c->GetIterator(); !it.AtEnd(); it.Next()) out.push_back(it.Current());
  return out;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_broker.SeedMinimalModel();
    m_ws = m_broker.NewWorkspace();
    m_view = m_ws->CreateView(IWorkspace::LatestView);
  }
  // Fetched anew on each call, and so follows m_view; after m_view is reset it must not be called.
  refcnt_ptr<IWebFiltering> Root() const { return m_view->GetGlobalContext().GetExtension<IWebFiltering>(); }
  refcnt_ptr<IRole> RootRole() const { return Root()->GetRootRole(); }

  kxtest::BrokerFixture m_broker;
  IWorkspacePtr m_ws;
  IViewPtr m_view;
};

TEST_F(ViewTest, ModelRootRoleTreeAndIdentity) {
  refcnt_ptr<IRole> root = RootRole();
  ASSERT_TRUE(root);
  EXPECT_EQ("Root", root->GetName());
  std::vector<refcnt_ptr<IRole>> subs = All(root->GetSubRoles());
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ("Super Administrator", subs[0]->GetName());
  // One instance per object within a view.
  EXPECT_EQ(root.get(), RootRole().get());
  // Looking an object up by its number gives the same instance as walking the tree, so there is
  // one state to edit per object.
  EXPECT_EQ(subs[0].get(), m_view->GetObject<IRole>(subs[0]->GetID().Object()).get());
  EXPECT_EQ(root.get(), subs[0]->GetOwner().get());
  EXPECT_EQ(2u, m_view->GetAllObjects<IRole>()->GetCount());
  // An unknown ID gives a null pointer and does not throw.
  EXPECT_FALSE(m_view->GetObject(IPersistentObject::ID(kRoleType, 999999)));
}

TEST_F(ViewTest, WorkingCopyShowsAtOnceAndRevertRestores) {
  refcnt_ptr<IRole> root = RootRole();
  refcnt_ptr<ICategory> a = root->AddCategory(nullptr, ViewEn("Adult"), 1);
  refcnt_ptr<ICategory> b = root->AddCategory(a.get(), ViewEn("Gambling"), 2);
  b->SetHierarchy(3);
  EXPECT_EQ(2u, root->GetCategories()->GetCount());
  // Both categories are still uncommitted here, yet the child already resolves its parent to the
  // same instance.
  EXPECT_EQ(a.get(), b->GetParent().get());
  m_view->Checkin();
  EXPECT_FALSE(m_view->HasChanges());

  // Same instances after the commit; changes then leave at once.
  EXPECT_EQ(b.get(), m_view->GetObject<ICategory>(b->GetID().Object()).get());
  // Renames and then deletes, so that the revert below has two edits of the same object to undo.
  b->SetLocName(ViewEn("Betting"));
  b->Delete();
  auto cats = All(root->GetCategories());
  ASSERT_EQ(1u, cats.size());
  EXPECT_EQ("Adult", cats[0]->GetName());
  EXPECT_EQ(1u, m_view->GetAllObjects<ICategory>()->GetCount());

  m_view->Revert(0);
  cats = All(root->GetCategories());
  ASSERT_EQ(2u, cats.size());
  EXPECT_EQ("Gambling", cats[1]->GetName());
  // Revert goes back to the last commit, not to the creation: the name is "Gambling" again, and
  // the hierarchy is the committed 3.
  EXPECT_EQ(3, cats[1]->GetHierarchy());
  EXPECT_EQ(b.get(), cats[1].get());

  // An object created and reverted is gone and detached.
  refcnt_ptr<ICategory> c = root->AddCategory(nullptr, ViewEn("Temp"), 9);
  m_view->Revert(0);
  EXPECT_EQ(2u, root->GetCategories()->GetCount());
  // This category was never committed, so there is no state to return to; the handle remains, but
  // a change through it is refused.
  EXPECT_THROW(c->SetHierarchy(1), IllegalOperation);
}

TEST_F(ViewTest, OtherViewsSeeCommitsOnlyAfterAdvance) {
  IViewPtr other = m_ws->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> otherRoot = other->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  EXPECT_EQ(0u, otherRoot->GetCategories()->GetCount());
  RootRole()->AddCategory(nullptr, ViewEn("News"), 5);
  // Uncommitted work is invisible to another view, even one of the same workspace.
  EXPECT_EQ(0u, otherRoot->GetCategories()->GetCount());
  m_view->Checkin();
  // The commit alone does not move the other view either; it stays at the view number it was
  // opened with.
  EXPECT_EQ(0u, otherRoot->GetCategories()->GetCount());
  std::uint32_t before = other->GetID();
  other->Advance(IWorkspace::LatestView);
  // After Advance both views stand at the same number, which is higher than the one the other view
  // had before.
  EXPECT_EQ(m_view->GetID(), other->GetID());
  EXPECT_LT(before, other->GetID());
  ASSERT_EQ(1u, otherRoot->GetCategories()->GetCount());
  EXPECT_EQ(5, All(otherRoot->GetCategories())[0]->GetExternalID());
}

TEST_F(ViewTest, ALockAloneCommitsNothingAndEndsWithTheCommit) {
  RootRole()->AddCategory(nullptr, ViewEn("News"), 5);
  m_view->Checkin();
  const std::uint32_t committed = m_view->GetID();
  // Takes the lock without changing anything, so the check-in that follows has nothing to record.
  RootRole()->GetLock();
  m_view->Checkin();
  EXPECT_EQ(committed, m_view->GetID()) << "no new view, so no change record";

  // The lock ended with the commit; a lock then a change commits the role.
  IViewPtr other = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> root = other->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  root->GetLock();
  root->SetLocDescription(ViewEn("locked and changed"));
  // Locking again after the change must not lose it: the check-in still has to commit the
  // description.
  root->GetLock();
  other->Checkin();
  EXPECT_LT(committed, other->GetID());
  // Allowed because m_view has no uncommitted changes; its own lock ended with its check-in.
  m_view->Advance(IWorkspace::LatestView);
  EXPECT_EQ("locked and changed", RootRole()->GetLocDescription().Get(LangID()));
}

// What a view's check-in will commit is what the broker then records for
// it, in one view of its own: a lock alone, and an object made and deleted
// before the check-in, are no change. Changes from before the number known
// beforehand are not listed.
TEST_F(ViewTest, PendingChangesAreTheRecordsTheCheckinMakes) {
  refcnt_ptr<ICategory> kept = RootRole()->AddCategory(nullptr, ViewEn("Kept"), 5);
  refcnt_ptr<ICategory> gone = RootRole()->AddCategory(nullptr, ViewEn("Gone"), 6);
  m_view->Checkin();
  // A logon of the library's own (the fixture's workspaces are wrapped).
  const IWorkspacePtr plain =
      Library::CreateWorkspace(m_broker.Host(), m_broker.Port(), Identity(kxtest::BrokerFixture::kUser),
                               kstr::MakePassword(kxtest::BrokerFixture::kPassword), LangID());
  // Marks the point after the first commit, so the records that added "Kept" and "Gone" are left
  // out of the comparison at the end.
  const std::uint32_t before = Library::LastChangeID(plain);
  EXPECT_LT(0u, before);
  RootRole()->GetLock();
  EXPECT_TRUE(Library::PendingChanges(m_view).empty());

  kept->SetHierarchy(2);
  gone->Delete();
  refcnt_ptr<ICategory> brief = RootRole()->AddCategory(nullptr, ViewEn("Brief"), 7);
  const IPersistentObject::ID briefID = brief->GetID();
  // Created and deleted within one change list, so the broker never needs to hear of it. The ID is
  // saved beforehand to look for it among the records.
  brief->Delete();
  refcnt_ptr<ICategory> added = RootRole()->AddCategory(nullptr, ViewEn("Added"), 8);
  // Leaves out the view number, the one part that must differ: it is 0 while the change is pending
  // and the new view's number once recorded.
  auto key = [](const ChangeRecord& r) { return std::make_tuple(int(r.GetType()), r.GetObjectID().m_Type, r.GetObjectID().m_ID); };
  std::set<std::tuple<int, std::uint16_t, std::uint32_t>> pending, recorded;
  for (const ChangeRecord& r : Library::PendingChanges(m_view)) {
    EXPECT_EQ(0u, r.GetViewID());
    pending.insert(key(r));
  }
  // One change of each kind: "Kept" was edited, "Gone" was deleted and "Added" is new.
  for (const auto& expected : {std::make_tuple(int(ChangeRecord::Edited), kept->GetID().m_Type, kept->GetID().m_ID),
                               std::make_tuple(int(ChangeRecord::Deleted), gone->GetID().m_Type, gone->GetID().m_ID),
                               std::make_tuple(int(ChangeRecord::Added), added->GetID().m_Type, added->GetID().m_ID)}) {
    EXPECT_EQ(1u, pending.count(expected));
  }
  for (const auto& p : pending) EXPECT_NE(std::get<2>(p), briefID.m_ID);
  m_view->Checkin();
  for (const ChangeRecord& r : Library::ChangesAfter(plain, before)) {
    EXPECT_EQ(m_view->GetID(), r.GetViewID());
    recorded.insert(key(r));
  }
  // Comparing whole sets also catches a record on one side that the three expected ones do not
  // cover.
  EXPECT_EQ(pending, recorded);
}

// What a check-in stores for an edited object reads the same from the
// working copy before it and from a view of the broker's view it made; a
// later, different edit reads otherwise, and the earlier view keeps it.
TEST_F(ViewTest, StoredPropertiesAreWhatTheCheckinStores) {
  refcnt_ptr<ICategory> kept = RootRole()->AddCategory(nullptr, ViewEn("Kept"), 5);
  m_view->Checkin();
  const IPersistentObject::ID id = kept->GetID();
  const IWorkspacePtr plain =
      Library::CreateWorkspace(m_broker.Host(), m_broker.Port(), Identity(kxtest::BrokerFixture::kUser),
                               kstr::MakePassword(kxtest::BrokerFixture::kPassword), LangID());
  kept->SetHierarchy(2);
  // Taken from the working copy with hierarchy 2, before the commit; this is the reference for the
  // comparisons below.
  const std::vector<unsigned char> written = Library::StoredProperties(m_view, id);
  ASSERT_FALSE(written.empty());
  m_view->Checkin();
  const std::uint32_t made = m_view->GetID();
  // Read through a different workspace, at exactly the view number that the check-in made.
  EXPECT_EQ(Library::StoredProperties(plain->CreateView(made), id), written);

  kept->SetHierarchy(3);
  m_view->Checkin();
  EXPECT_NE(Library::StoredProperties(plain->CreateView(m_view->GetID()), id), written);
  // The second commit, with hierarchy 3, must not alter what the older view number gives.
  EXPECT_EQ(Library::StoredProperties(plain->CreateView(made), id), written);
  // An object that does not exist in the view gives an empty result, not an exception.
  EXPECT_TRUE(Library::StoredProperties(plain->CreateView(made), IPersistentObject::ID(id.m_Type, 999999)).empty());
  kept->Delete();
  // The delete is still uncommitted, yet the working copy already has nothing to store for the
  // object.
  EXPECT_TRUE(Library::StoredProperties(m_view, id).empty());
}

TEST_F(ViewTest, OwnedListsKeepToTheirOwnerThroughCommitAdvanceAndRevert) {
  refcnt_ptr<IRole> root = RootRole();
  refcnt_ptr<IRole> sub = All(root->GetSubRoles())[0];
  // Gives categories to two owners in one change list, so a list that ignored the owner would show
  // the wrong names.
  root->AddCategory(nullptr, ViewEn("Root A"), 1);
  sub->AddCategory(nullptr, ViewEn("Sub B"), 2);
  refcnt_ptr<ICategory> c = sub->AddCategory(nullptr, ViewEn("Sub C"), 3);
  auto names = [](const refcnt_ptr<IRole>& r) {
    std::vector<std::string> out;
    for (const auto& cat : All(r->GetCategories())) out.push_back(cat->GetName());
    return out;
  };
  EXPECT_EQ(std::vector<std::string>{"Root A"}, names(root));
  EXPECT_EQ((std::vector<std::string>{"Sub B", "Sub C"}), names(sub));
  m_view->Checkin();

  IViewPtr other = m_ws->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> otherRoot = other->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  refcnt_ptr<IRole> otherSub = All(otherRoot->GetSubRoles())[0];
  c->Delete();
  EXPECT_EQ(std::vector<std::string>{"Sub B"}, names(sub));
  m_view->Checkin();
  // The other view was opened before the delete was committed, so it still lists "Sub C" until it
  // advances.
  EXPECT_EQ((std::vector<std::string>{"Sub B", "Sub C"}), names(otherSub));
  other->Advance(IWorkspace::LatestView);
  EXPECT_EQ(std::vector<std::string>{"Sub B"}, names(otherSub));
  EXPECT_EQ(std::vector<std::string>{"Root A"}, names(otherRoot));

  // Edits the root's list and reverts: "Temp" must go, and the sub role's list must not bring back
  // the deleted "Sub C".
  root->AddCategory(nullptr, ViewEn("Temp"), 9);
  m_view->Revert(0);
  EXPECT_EQ(std::vector<std::string>{"Root A"}, names(root));
  EXPECT_EQ(std::vector<std::string>{"Sub B"}, names(sub));
}

// Texts are appended to the object's own list: revert restores the committed
// list exactly, and a commit sends every text in order.
TEST_F(ViewTest, AppendedTextsRevertExactlyAndCommitInOrder) {
  refcnt_ptr<IRole> root = RootRole();
  refcnt_ptr<ICategory> cat = root->AddCategory(nullptr, ViewEn("Shops"), 1899);
  refcnt_ptr<ICustomizedUrl> urls = root->AddCustomizedUrl(*cat);
  // Unsorted and with a repeat, so that sorting or dropping duplicates on the way would fail the
  // comparison.
  std::vector<std::string> expected{"b.example", "a.example", "b.example"};
  for (const std::string& u : expected) urls->AddString(u);
  EXPECT_EQ(expected, urls->GetStringSequence());
  m_view->Checkin();

  for (int i = 0; i < 2000; ++i) urls->AddString("host" + std::to_string(i) + ".example");
  EXPECT_TRUE(m_view->HasChanges());
  // Three committed texts plus the 2000 pending ones.
  EXPECT_EQ(2003u, urls->GetStringSequence().size());
  m_view->Revert(0);
  EXPECT_FALSE(m_view->HasChanges());
  EXPECT_EQ(expected, urls->GetStringSequence());

  // The revert ended the check-out: another workspace may change the object.
  IViewPtr other = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICustomizedUrl> otherUrls = other->GetObject<ICustomizedUrl>(urls->GetID().Object());
  ASSERT_TRUE(otherUrls);
  // This needs the object's check-out, which would be refused if the first view still held it
  // after its revert.
  otherUrls->AddString("c.example");
  // Gives the check-out back, so that the first view can append to the object again below.
  other->Revert(0);

  for (int i = 0; i < 2000; ++i) {
    expected.push_back("host" + std::to_string(i) + ".example");
    // The expected list grows in step with the object, so the final comparison covers all 2003
    // texts and their order.
    urls->AddString(expected.back());
  }
  m_view->Checkin();
  IViewPtr fresh = m_ws->CreateView(IWorkspace::LatestView);
  EXPECT_EQ(expected, fresh->GetObject<ICustomizedUrl>(urls->GetID().Object())->GetStringSequence());
}

TEST_F(ViewTest, SettingsAndWrongType) {
  refcnt_ptr<ISettings> settings = Root()->GetSettings();
  settings->AddSetting("QRMServer/Global/Policy/Timeout", kstr::Any::FromUnit(30));
  settings->AddSetting("QRMServer/Global/Keywords/SearchUrl", kstr::Any::FromBool(true));
  m_view->Checkin();
  auto all = All(Root()->GetSettings()->GetSettings());
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("QRMServer/Global/Policy/Timeout", all[0]->GetName());
  EXPECT_EQ(30u, all[0]->GetValue().GetUnit());
  try {
    all[1]->GetValue().GetUnit();
    FAIL();
  } catch (const kstr::AnyImpl::WrongType& e) {
    // The error carries both type numbers: 2 for the boolean the setting holds and 1 for the unit
    // that was asked for.
    EXPECT_EQ(2, e.m_TypePresent);
    EXPECT_EQ(1, e.m_TypeAskedFor);
  }
  // Changes a setting through a handle read after the first commit; the new value must be found
  // when the list is fetched again.
  all[0]->SetValue(kstr::Any::FromUnit(45));
  m_view->Checkin();
  EXPECT_EQ(45u, All(Root()->GetSettings()->GetSettings())[0]->GetValue().GetUnit());
}

TEST_F(ViewTest, ApiCredentialKeepsOnlyASaltedHash) {
  Root()->AddApiCredential("api-user", kstr::MakePassword("s3cret"));
  m_view->Checkin();
  auto creds = All(m_view->GetAllObjects<IApiCredential>());
  ASSERT_EQ(1u, creds.size());
  EXPECT_EQ("api-user", creds[0]->GetUserName());
  EXPECT_TRUE(creds[0]->CheckPassword(kstr::MakePassword("s3cret")));
  // Differs from the real password only in the case of its first letter.
  EXPECT_FALSE(creds[0]->CheckPassword(kstr::MakePassword("S3cret")));
  kstr::Password stored = creds[0]->GetPassword();
  PolicyDB::ClearPassword clear(stored);
  // Built with an explicit length, so a zero byte in the stored form does not end the search
  // early.
  std::string storedText(reinterpret_cast<const char*>(clear.data()), clear.size());
  EXPECT_EQ(std::string::npos, storedText.find("s3cret"));
  // The check over a copy of the stored form; a clear text is never a stored form.
  EXPECT_TRUE(IApiCredential::CheckPassword(kstr::MakePassword("s3cret"), stored));
  EXPECT_FALSE(IApiCredential::CheckPassword(kstr::MakePassword("s3cre"), stored));
  // The same text on both sides still fails, because the second argument has to be a stored form
  // and not the password itself.
  EXPECT_FALSE(IApiCredential::CheckPassword(kstr::MakePassword("s3cret"), kstr::MakePassword("s3cret")));
}

TEST_F(ViewTest, IllegalAndInvalidOperations) {
  refcnt_ptr<IRole> root = RootRole();
  root->AddCategory(nullptr, ViewEn("A"), 1);
  // The category added above is uncommitted, and a view with pending changes may not move to
  // another broker view.
  EXPECT_THROW(m_view->Advance(IWorkspace::LatestView), IllegalOperation);
  try {
    // Number 1 is taken by a category that is itself uncommitted, so the check covers the working
    // copy too. The failure tells a duplicate apart from having no numbers left.
    root->AddCategory(nullptr, ViewEn("A again"), 1);
    FAIL();
  } catch (const IVersionedObject::AddFailure& e) {
    EXPECT_TRUE(e.IsDuplicateExternalID());
    EXPECT_FALSE(e.IsOutOfExternalIDs());
  }
  EXPECT_THROW(root->AddCategory(nullptr, ViewEn("neg"), -1), IllegalOperation);
  // The model already has its root object, and a second one is refused.
  EXPECT_THROW(AddWebFiltering(*m_view, ViewEn("second root")), IllegalOperation);
  m_view->Checkin();
  // Objects outlive their view but refuse changes.
  refcnt_ptr<ICategory> cat = All(root->GetCategories())[0];
  // Drops the fixture's only handle on the view. The name read next still works on the category,
  // but a setter needs the view and throws.
  m_view.reset();
  EXPECT_EQ("A", cat->GetName());
  EXPECT_THROW(cat->SetHierarchy(2), IllegalOperation);
}

// A list property is set whole for each entry added; the broker is asked
// only for the targets the change list does not hold yet. What it holds
// stays out of other writers' reach until the change list ends, and the next
// change list holds its targets anew.
TEST_F(ViewTest, ReferenceCheckOutsLastAsLongAsTheirChangeList) {
  refcnt_ptr<IRole> root = RootRole();
  refcnt_ptr<IRiskClass> risk = root->AddRiskClass(ViewEn("Security Risk"), 1);
  refcnt_ptr<ICategory> a = root->AddCategory(nullptr, ViewEn("A"), 1);
  refcnt_ptr<ICategory> b = root->AddCategory(nullptr, ViewEn("B"), 2);
  m_view->Checkin();

  IViewPtr other = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
  // Fetches the risk class afresh on every call, as the other view is reverted between rounds;
  // at(0) throws if the list is empty.
  const auto otherRisk = [&other] { return All(other->GetAllObjects<IRiskClass>()).at(0); };
  // The second round shows that the holds are taken again. If the view still counted the targets
  // of the reverted change list as held, it would not ask the broker, and the delete would go
  // through.
  for (int round = 0; round < 2; ++round) {
    root->SetCatToRC(*a, *risk);
    root->SetCatToRC(*b, *risk);
    try {
      otherRisk()->Delete();
      ADD_FAILURE() << "round " << round << ": a risk class in use was deleted";
    } catch (const IVersionedObject::CheckoutFailure& e) {
      // The failure must also name what refers to the risk class, not merely refuse the delete.
      EXPECT_FALSE(e.GetReferencedBy().empty()) << "round " << round;
    }
    other->Revert(0);
    // Ends the change list and with it the hold on the risk class. After the second round this is
    // what lets the final delete and check-in succeed.
    m_view->Revert(0);
  }
  otherRisk()->Delete();
  other->Checkin();
  EXPECT_EQ(0u, other->GetAllObjects<IRiskClass>()->GetCount());
}

TEST(MakeKxWString, ConvertsUtf8AndNullText) {
  // Covers one, two and four byte sequences; the last lies beyond the 16-bit range, so its wide
  // form depends on the width of wchar_t.
  EXPECT_EQ(KxWString(L"h\u00e9\U0001F600"), MakeKxWString("h\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(KxWString(), MakeKxWString(kNullText));
  // C3 announces a second byte that never comes; the broken sequence becomes one replacement
  // character and the "a" before it is kept.
  EXPECT_EQ(KxWString(L"a\uFFFD"), MakeKxWString("a\xC3"));
}

}  // namespace
