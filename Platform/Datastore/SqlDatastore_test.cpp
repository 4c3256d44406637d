/*
 * Exercises the SQL policy store through its public calls and checks the answers, refusals and
 * snapshots it gives. The parameterised cases run once per SQL dialect on a fixture that opens a
 * fresh store and logs on two users, so that one can hold objects while the other is refused. Most
 * of them follow the same path: allocate a change list on the current view, check objects out,
 * check the changes in, then read a view or the feed. The remaining cases need a real SQLite file,
 * because they look at reopening, indexes, the write-ahead log, a full disk and file modes.
 */
#include "SqlDatastore.h"
#include "ClearPassword.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>

#include "BagKeys.h"
#include "DBException.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "PostgresCluster.h"
#include "PostgresConnection.h"
#include "ServerException.h"
#include "SmallDisk.h"
#include "SqliteConnection.h"
#include "SqlStatement.h"
#include "SqliteTestSupport.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker::PolicyDB;
using kstr::Any;
using kstr::Password;

namespace {

// Types 56 and 57 appear below as plain numbers, for objects whose "Category" property refers to a
// category.
constexpr TypeID kRole = 52;
constexpr TypeID kCategory = 54;

enum class Dialect { Sqlite, Postgres };

// The same table of cases over each SQL dialect: SQLite in memory, and
// PostgreSQL in the test cluster's "kxpolicy", emptied for every test.
class SqlDatastoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The database is emptied before the store opens, because opening creates the schema. The
  // iteration count must be lowered before AddUser, since it applies only to hashes made
  // afterwards. GTEST_SKIP returns from here and the test body is then not run, so no case sees
  // the null store.
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
      if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
      cluster->ResetDatabase();
    }
    m_ds = Open();
    m_ds->SetHashIterations(10);
    m_ds->AddUser("alice", kstr::MakePassword("a-pass"));
    m_ds->AddUser("bob", kstr::MakePassword("b-pass"));
    PropertyBag props;
    m_a = m_ds->Logon("alice", kstr::MakePassword("a-pass"), props);
    m_b = m_ds->Logon("bob", kstr::MakePassword("b-pass"), props);
  }

  // A new store over this test's database.
  std::shared_ptr<SqlDatastore> Open() {
    // An in-memory SQLite database is private to its connection and starts empty, which is why
    // only the PostgreSQL branch of SetUp needs a reset.
    if (GetParam() == Dialect::Sqlite) return SqlDatastore::OpenSqlite(":memory:");
    const kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
    return std::make_shared<SqlDatastore>(std::make_unique<PostgresConnection>(cluster->Host(), cluster->Port()));
  }

  // Opens a change list on the view that is current at this moment. Anything committed afterwards
  // is newer than that view, so a case that wants a stale change list calls this before the other
  // user's check-in. The description matters too: refusals name the change list by it.
  ObjectID Changelist(const AuthToken& tok, const std::string& desc) {
    PropertyBag out;
    m_ds->AllocChangelist(tok, m_ds->GetCurrentViewID(tok), desc, out);
    return out.Get(BagKeys::kChangelistID).GetUnit();
  }

  // Creates one object and commits it; returns its id.
  ObjectID Create(TypeID type, ObjectID owner, PropertyBag props = PropertyBag(), std::uint32_t ext = 0) {
    // Runs the whole add cycle as alice: reserve an id, check the object in under that id, free
    // the change list. Each call therefore commits one new view and adds one entry to the change
    // feed, which the cases below count on. It needs alice's token to be still logged on.
    ObjectID cl = Changelist(m_a, "seed");
    AddResult r;
    m_ds->CheckOutForAdd(m_a, cl, owner, type, ext, r);
    // A zero id is how the store refuses a reservation, for instance for a duplicate external id.
    // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(0u, r.NewID);
    ObjectCreate c;
    c.m_Type = type;
    c.m_ID = r.NewID;
    c.m_Owner = owner;
    // The number comes from the reservation and not from the argument, since the store picks it
    // when the caller passes kAutoExtID.
    c.m_ExtID = r.ExtID;
    c.m_Props = props;
    m_ds->Checkin(m_a, cl, {c}, {}, {});
    m_ds->FreeChangelist(m_a, cl);
    return r.NewID;
  }

  // Starts from an empty result on each call, so that fields filled by an earlier refusal cannot
  // leak into the next check.
  CheckoutResult Perform(const AuthToken& tok, ObjectID cl, CheckoutList refs, CheckoutList edits,
                         CheckoutList deletes) {
    CheckoutResult r;
    m_ds->Perform(tok, cl, refs, edits, deletes, r);
    return r;
  }

  // Reads as alice, and throws when the view has been cleaned up.
  PropertyBagList Objects(ObjectID view, TypeID type) {
    PropertyBagList out;
    m_ds->GetVersionedObjects(m_a, view, type, out);
    return out;
  }

  static PropertyBag Named(const std::string& name) {
    PropertyBag b;
    b.Set("Name", Any::FromText(name));
    return b;
  }

  std::shared_ptr<SqlDatastore> m_ds;
  AuthToken m_a, m_b;
};

// With a new store at view 1, the role commits view 2 (v1), the category view 3 (v2) and the edit
// view 4 (v3). The category must then be absent in v1, "old" in v2 and "new" in v3.
TEST_P(SqlDatastoreTest, ViewsAreSnapshots) {
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID v1 = m_ds->GetCurrentViewID(m_a);
  ObjectID cat = Create(kCategory, role, Named("old"), 7);
  ObjectID v2 = m_ds->GetCurrentViewID(m_a);

  ObjectID cl = Changelist(m_a, "editor");
  ASSERT_TRUE(Perform(m_a, cl, {}, {{kCategory, cat}}, {}).Success);
  ObjectModify m;
  m.m_Type = kCategory;
  m.m_ID = cat;
  m.m_Props = Named("new");
  ObjectID v3 = m_ds->Checkin(m_a, cl, {}, {m}, {});
  EXPECT_EQ(v2 + 1, v3);

  EXPECT_TRUE(Objects(v1, kCategory).empty());
  ASSERT_EQ(1u, Objects(v2, kCategory).size());
  EXPECT_EQ("old", Objects(v2, kCategory)[0].Get("Name").GetText());
  PropertyBag now = Objects(v3, kCategory).at(0);
  EXPECT_EQ("new", now.Get("Name").GetText());
  // The modification carried only the name, so the external id and owner must have been taken over
  // from the previous version.
  EXPECT_EQ(7u, now.Get(BagKeys::kExtID).GetUnit());
  EXPECT_EQ(role, now.Get(BagKeys::kOwner).GetUnit());
  // The role was created with owner 0, which makes it the root.
  EXPECT_EQ(role, m_ds->GetRootObjectID(m_a));
}

TEST_P(SqlDatastoreTest, ConflictTable) {
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID cat = Create(kCategory, role, Named("c"), 1);
  PropertyBag refProps;
  refProps.Set("Category", Any::FromRef({cat, kCategory}));
  ObjectID user = Create(57, role, refProps);

  // Concurrent edit: bob's change list holds the object.
  ObjectID clA = Changelist(m_a, "writer A");
  // Both change lists are opened before any check-out, so alice's refusal below can come only from
  // bob's hold and not from a newer version.
  ObjectID clB = Changelist(m_b, "writer B");
  ASSERT_TRUE(Perform(m_b, clB, {}, {{kCategory, cat}}, {}).Success);
  CheckoutResult r = Perform(m_a, clA, {}, {{kCategory, cat}}, {});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ("writer B", r.CheckedOutBy);
  EXPECT_EQ((std::vector<IDRef>{{cat, kCategory}}), r.FailedObjects);
  // Checkpoint 0 undoes all of bob's check-outs in this change list. Without it the category would
  // stay held and the next edit by "fresh" would be refused.
  m_ds->UndoCheckouts(m_b, clB, 0);

  // Stale version: the object changed after A's view.
  ObjectID clStale = Changelist(m_a, "stale");
  // Opened on the same view as "stale", but this one commits first, which leaves "stale" on a view
  // older than the object's latest version.
  ObjectID clC = Changelist(m_b, "fresh");
  ASSERT_TRUE(Perform(m_b, clC, {}, {{kCategory, cat}}, {}).Success);
  ObjectModify m;
  m.m_Type = kCategory;
  m.m_ID = cat;
  m.m_Props = Named("c2");
  m_ds->Checkin(m_b, clC, {}, {m}, {});
  r = Perform(m_a, clStale, {}, {{kCategory, cat}}, {});
  EXPECT_FALSE(r.Success);
  // An empty holder name is what tells a stale version from an object held by someone else. The
  // edit is also the latest commit here, so the expected LastViewID equals the current view.
  EXPECT_TRUE(r.CheckedOutBy.empty());
  EXPECT_EQ(m_ds->GetCurrentViewID(m_a), r.LastViewID);  // IsNonLatest

  // Delete of a referenced object lists who references it.
  ObjectID clD = Changelist(m_a, "deleter");
  // This change list was opened after the edit was committed, so staleness plays no part and only
  // the reference from the type 57 object can refuse the delete.
  r = Perform(m_a, clD, {}, {}, {{kCategory, cat}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.ReferencedByObjects);
  // The order is part of the check: first the object that refers, then the target that was asked
  // for.
  EXPECT_EQ((std::vector<IDRef>{{user, 57}, {cat, kCategory}}), r.FailedObjects);

  // A reference check-out held by another change list also blocks the delete
  // (a target named twice in one call is held once).
  ObjectID clR = Changelist(m_b, "referrer");
  ASSERT_TRUE(Perform(m_b, clR, {{57, user}, {57, user}}, {}, {}).Success);
  r = Perform(m_a, clD, {}, {}, {{57, user}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ("referrer", r.ReferencedBy);
  // Freeing the change list drops its reference check-out; the same delete then succeeds below.
  m_ds->FreeChangelist(m_b, clR);

  // Delete of a deleted object names who deleted it.
  ASSERT_TRUE(Perform(m_a, clD, {}, {}, {{57, user}}).Success);
  m_ds->Checkin(m_a, clD, {}, {}, {{57, user}});
  ObjectID clE = Changelist(m_b, "late");
  // The change list is opened after the delete was committed, so its view no longer shows the
  // object, yet the refusal must still name the deleting change list. The reference check-out
  // below expects the same answer.
  r = Perform(m_b, clE, {}, {}, {{57, user}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ("deleter", r.DeletedBy);
  r = Perform(m_b, clE, {{57, user}}, {}, {});
  EXPECT_EQ("deleter", r.DeletedBy);
}

TEST_P(SqlDatastoreTest, RefusedPerformAndCheckinLeaveNothingBehind) {
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID c1 = Create(kCategory, role, Named("c1"), 1);
  ObjectID c2 = Create(kCategory, role, Named("c2"), 2);
  ObjectID clB = Changelist(m_b, "B");
  ASSERT_TRUE(Perform(m_b, clB, {}, {{kCategory, c2}}, {}).Success);

  // c1 would be fine, c2 is held: neither is checked out.
  ObjectID clA = Changelist(m_a, "A");
  EXPECT_FALSE(Perform(m_a, clA, {}, {{kCategory, c1}, {kCategory, c2}}, {}).Success);
  // Bob can take c1 only if the refused call left no hold on it. This also sets up the next step,
  // where alice tries to modify c1 without holding it.
  ObjectID clX = Changelist(m_b, "X");
  EXPECT_TRUE(Perform(m_b, clX, {}, {{kCategory, c1}}, {}).Success);

  // A check-in naming an object it does not hold changes nothing at all.
  ObjectID view = m_ds->GetCurrentViewID(m_a);
  AddResult add;
  m_ds->CheckOutForAdd(m_a, clA, role, kCategory, 3, add);
  ObjectCreate c;
  c.m_Type = kCategory;
  c.m_ID = add.NewID;
  c.m_Owner = role;
  c.m_ExtID = 3;
  ObjectModify m;
  m.m_Type = kCategory;
  m.m_ID = c1;
  // The create is properly reserved and would pass alone; only the modification is at fault. The
  // unchanged view number and the count of two categories show that the create was rolled back
  // with it.
  EXPECT_THROW(m_ds->Checkin(m_a, clA, {c}, {m}, {}), ServerException);
  EXPECT_EQ(view, m_ds->GetCurrentViewID(m_a));
  EXPECT_EQ(2u, Objects(view, kCategory).size());
  // The reservation and the refused check-in left the feed untouched too.
  PropertyBagList feed;
  m_ds->GetChangesSince(m_a, 0, feed);
  // The three entries are the commits of the role, c1 and c2.
  EXPECT_EQ(3u, feed.size());
}

TEST_P(SqlDatastoreTest, ExternalIdsPerOwnerAndType) {
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID other = Create(kRole, role, Named("sub"));
  Create(kCategory, role, Named("c"), 5);
  ObjectID cl = Changelist(m_a, "adder");
  AddResult r;
  // Number 5 is already used by a committed category under this role, so nothing is reserved and
  // the id comes back as zero.
  m_ds->CheckOutForAdd(m_a, cl, role, kCategory, 5, r);
  EXPECT_EQ(0u, r.NewID);
  EXPECT_EQ(static_cast<std::uint32_t>(ExtIDDuplicate), r.ExtIDStatus);
  m_ds->CheckOutForAdd(m_a, cl, other, kCategory, 5, r);  // same number in another role
  EXPECT_EQ(static_cast<std::uint32_t>(ExtIDOk), r.ExtIDStatus);
  ObjectID cl2 = Changelist(m_b, "racer");
  m_ds->CheckOutForAdd(m_b, cl2, other, kCategory, 5, r);  // reserved by the first list
  EXPECT_EQ(static_cast<std::uint32_t>(ExtIDDuplicate), r.ExtIDStatus);
  // The highest number in use under this role is 5, so the automatic choice is 6. The 5 reserved
  // under the other role does not count, since numbering is per owner and type.
  m_ds->CheckOutForAdd(m_a, cl, role, kCategory, kAutoExtID, r);
  EXPECT_EQ(6u, r.ExtID);
  AddResultList list;
  m_ds->ReserveForAdd(m_a, cl, role, kCategory, 3, list);
  ASSERT_EQ(3u, list.size());
  EXPECT_LT(list[0].NewID, list[2].NewID);
}

TEST_P(SqlDatastoreTest, DeleteWithReferrerDroppedInSameChangelist) {
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID cat = Create(kCategory, role, Named("c"), 1);
  PropertyBag refProps;
  refProps.Set("Category", Any::FromRef({cat, kCategory}));
  ObjectID set = Create(56, role, refProps);

  ObjectID cl = Changelist(m_a, "saver");
  // The edit check-out must come first: it is what lets the following delete of the category
  // through, although the committed version of the referrer still points at it.
  ASSERT_TRUE(Perform(m_a, cl, {}, {{56, set}}, {}).Success);
  ASSERT_TRUE(Perform(m_a, cl, {}, {}, {{kCategory, cat}}).Success);
  ObjectModify keep;
  keep.m_Type = 56;
  keep.m_ID = set;
  keep.m_Props = refProps;  // still points at the category
  // The delete check-out was granted on the expectation that the edit drops the reference. This
  // edit keeps it, so the check-in must refuse.
  EXPECT_THROW(m_ds->Checkin(m_a, cl, {}, {keep}, {{kCategory, cat}}), ServerException);
  ObjectModify drop = keep;
  drop.m_Props = PropertyBag();
  // The same change list is used again without new check-outs, which works because the failed
  // check-in rolled back and left its holds in place.
  ObjectID view = m_ds->Checkin(m_a, cl, {}, {drop}, {{kCategory, cat}});
  EXPECT_TRUE(Objects(view, kCategory).empty());
  // An owner cannot go while it owns objects.
  ObjectID cl2 = Changelist(m_a, "role deleter");
  // The role still owns the type 56 object, even though its category is gone.
  EXPECT_FALSE(Perform(m_a, cl2, {}, {}, {{kRole, role}}).Success);

  // Nor do referrers this change list checked out for delete or edit in
  // earlier calls (the check-in verifies that the edit drops the reference).
  ObjectID other = Create(kCategory, role, Named("d"), 2);
  refProps.Set("Category", Any::FromRef({other, kCategory}));
  ObjectID gone = Create(57, role, refProps);
  ObjectID kept = Create(56, role, refProps);
  ObjectID cl3 = Changelist(m_a, "referrer deleter");
  ASSERT_TRUE(Perform(m_a, cl3, {}, {}, {{57, gone}}).Success);
  ASSERT_TRUE(Perform(m_a, cl3, {}, {{56, kept}}, {}).Success);
  ASSERT_TRUE(Perform(m_a, cl3, {}, {}, {{kCategory, other}}).Success);
  // The properties are left empty, so this modification drops the reference to the category.
  ObjectModify unlinked;
  unlinked.m_Type = 56;
  unlinked.m_ID = kept;
  view = m_ds->Checkin(m_a, cl3, {}, {unlinked}, {{57, gone}, {kCategory, other}});
  EXPECT_TRUE(Objects(view, kCategory).empty());
  EXPECT_TRUE(Objects(view, 57).empty());
}

TEST_P(SqlDatastoreTest, ChangeFeedAndPing) {
  ObjectID role = Create(kRole, 0, Named("root"));
  PropertyBag props;
  // This logon comes after the role was committed, so the last change id it returns already covers
  // the role. The ping from that id must report only the category's creation and deletion.
  AuthToken c = m_ds->Logon("bob", kstr::MakePassword("b-pass"), props);
  std::uint32_t last = props.Get(BagKeys::kLastChangeID).GetUnit();
  ObjectID cat = Create(kCategory, role, Named("c"), 1);
  ObjectID cl = Changelist(m_a, "del");
  ASSERT_TRUE(Perform(m_a, cl, {}, {}, {{kCategory, cat}}).Success);
  ObjectID view = m_ds->Checkin(m_a, cl, {}, {}, {{kCategory, cat}});

  PropertyBagList out;
  m_ds->ClientPing(c, last, {view}, {}, out);
  ASSERT_EQ(2u, out.size());
  // The entries come in commit order: operation 1 is the creation and operation 3 the deletion.
  EXPECT_EQ(1u, out[0].Get(BagKeys::kOp).GetUnit());
  EXPECT_EQ(3u, out[1].Get(BagKeys::kOp).GetUnit());
  EXPECT_EQ(cat, out[1].Get(BagKeys::kChangeObject).GetUnit());
  EXPECT_EQ(view, out[1].Get(BagKeys::kViewID).GetUnit());
  EXPECT_EQ(kCategory, out[1].Get(BagKeys::kChangeType).GetUnit());

  PropertyBagList none;
  try {
    // The number lies beyond any view made so far, so the ping must throw rather than answer with
    // changes. FAIL returns from the test and is not caught by the handler below.
    m_ds->ClientPing(c, 0, {view + 50}, {}, none);
    FAIL();
  } catch (const ServerException& e) {
    EXPECT_NE(std::string::npos, e.GetMessage().find(kViewGoneMessage));
  }
}

TEST_P(SqlDatastoreTest, TokensAndLogon) {
  PropertyBag props;
  EXPECT_THROW(m_ds->Logon("alice", kstr::MakePassword("wrong"), props), ServerException);
  EXPECT_THROW(m_ds->Logon("nobody", kstr::MakePassword("a-pass"), props), ServerException);
  try {
    m_ds->GetCurrentViewID(AuthToken(std::vector<unsigned char>{1, 2, 3}));
    FAIL();
  } catch (const ServerException& e) {
    EXPECT_EQ(ServerException::BadToken, e.GetType());
  }
  ObjectID cl = Changelist(m_a, "mine");
  EXPECT_THROW(m_ds->FreeChangelist(m_b, cl), ServerException);  // not bob's
  m_ds->Logoff(m_a);
  EXPECT_THROW(m_ds->GetCurrentViewID(m_a), ServerException);
  // A user name full of SQL stays data.
  m_ds->AddUser("x'); DROP TABLE users; --", kstr::MakePassword("p"));
  // A logon that still succeeds shows that the users table survived the hostile name.
  EXPECT_NO_THROW(m_ds->Logon("bob", kstr::MakePassword("b-pass"), props));
}

TEST_P(SqlDatastoreTest, TransactionIdsOneAtATimeWithExpiry) {
  kxtest::FakeClock clock(1000000);
  // Returns the store's answer as text: the id that holds the slot after the call, followed by an
  // expired id if one was released to make room.
  auto reg = [&](const std::string& id, std::uint32_t timeout) {
    PropertyBag out;
    m_ds->RegisterTransactionID(m_a, id, timeout, out);
    return out.Get(BagKeys::kTransactionID).GetText();
  };
  EXPECT_EQ("t1", reg("t1", 60));
  EXPECT_EQ("t1", reg("t2", 60));  // t1 still held
  // One second past the timeout: t1 was registered at 1000000 for 60 seconds and the clock now
  // reads 1000061.
  clock.Advance(KxTimePeriod(0, 0, 0, 61));
  EXPECT_EQ("t2 t1", reg("t2", 60));  // t1 expired and released
  PropertyBag out;
  m_ds->GetTransactionID(m_a, out);
  EXPECT_EQ("t2", out.Get(BagKeys::kTransactionID).GetText());
  PropertyBag cleared;
  // Clearing an id that is not the holder changes nothing and answers with the current holder, t2.
  // Only the second call, which names t2 itself, releases it.
  m_ds->ClearTransactionID(m_a, "t1", cleared);
  EXPECT_EQ("t2", cleared.Get(BagKeys::kTransactionID).GetText());
  m_ds->ClearTransactionID(m_a, "t2", cleared);
  EXPECT_EQ("t2", cleared.Get(BagKeys::kTransactionID).GetText());
  PropertyBag after;
  m_ds->GetTransactionID(m_a, after);
  EXPECT_EQ("", after.Get(BagKeys::kTransactionID).GetText());

  // The held id is released after its expiry too (its owner's clean-up);
  // another id then changes nothing and names no expired one.
  auto clear = [&](const std::string& id) {
    PropertyBag res;
    m_ds->ClearTransactionID(m_a, id, res);
    return res.Get(BagKeys::kTransactionID).GetText();
  };
  EXPECT_EQ("t3", reg("t3", 60));
  clock.Advance(KxTimePeriod(0, 0, 0, 61));
  EXPECT_EQ("", clear("other"));
  EXPECT_EQ("t3", clear("t3"));
  EXPECT_EQ("", clear("t3"));
  // The expired t3 was released by its own clear, so the answer is "t4" alone and not "t4 t3".
  EXPECT_EQ("t4", reg("t4", 60)) << "nothing expired is left to name";
  EXPECT_EQ("t4", clear("other"));
}

TEST_P(SqlDatastoreTest, CleanupDropsStaleViewsAndChangelistsButKeepsPinged) {
  kxtest::FakeClock clock(2000000);
  ObjectID role = Create(kRole, 0, Named("root"));
  ObjectID v1 = m_ds->GetCurrentViewID(m_a);
  ObjectID pinnedView = v1;
  ObjectID cl = Changelist(m_b, "idle");
  Create(kRole, role, Named("sub"));
  ObjectID v2 = m_ds->GetCurrentViewID(m_a);
  ASSERT_LT(pinnedView, v2);
  // An hour passes against a grace of 30 minutes, so whatever is not renewed is stale. The ping
  // that follows names only v2, and it must come after the clock moves and before the clean-up.
  clock.Advance(KxTimePeriod(0, 1, 0, 0));
  PropertyBagList out;
  m_ds->ClientPing(m_a, 0, {v2}, {}, out);
  m_ds->CleanupStaleData(KxTimePeriod(0, 0, 30, 0), KxTimePeriod(0, 0, 30, 0), KxTimePeriod(30, 0, 0, 0));
  EXPECT_THROW(m_ds->TouchChangelist(m_b, cl), ServerException);
  EXPECT_THROW(Objects(v1, kRole), ServerException);
  // Both roles are visible in v2, the root and its child.
  EXPECT_EQ(2u, Objects(v2, kRole).size());
}

TEST(SqliteStoreTest, FileStoreKeepsDataAcrossReopen) {
  char dir[] = "/tmp/kxsqlstoreXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/policy.db";
  {
    auto ds = SqlDatastore::OpenSqlite(path);
    ds->SetHashIterations(10);
    ds->AddUser("u", kstr::MakePassword("p"));
  }
  auto ds = SqlDatastore::OpenSqlite(path);
  PropertyBag props;
  AuthToken t = ds->Logon("u", kstr::MakePassword("p"), props);
  // View 1 is where a store starts. Adding a user and logging on do not commit a view, so the
  // number is the same after reopening.
  EXPECT_EQ(1u, ds->GetCurrentViewID(t));
  EXPECT_EQ("sqlite:" + path, ds->GetURL());
  // The store is closed before its files are removed. The write-ahead log and shared-memory files
  // may or may not remain, so the results of removing them are ignored; rmdir needs the folder
  // empty.
  ds.reset();
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  rmdir(dir);
}

// A store made before an index was added to the schema gains it when it is
// opened, with its data kept.
TEST(SqliteStoreTest, OpenAddsTheIndexesAnEarlierStoreLacks) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/policy.db";
  {
    auto ds = SqlDatastore::OpenSqlite(path);
    ds->SetHashIterations(10);
    ds->AddUser("u", kstr::MakePassword("p"));
  }
  // Opens its own connection for each count and closes it on return, so it neither disturbs the
  // store nor sees a cached schema.
  const auto indexes = [&path] {
    SqliteConnection db(path);
    SqlQuery q = db.Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'objects_by_ext'");
    q.Step();
    return q.Int(0);
  };
  SqliteConnection(path).Execute("DROP INDEX objects_by_ext");
  // Confirms that the index is really gone; otherwise the check after reopening would pass without
  // the store having done anything.
  ASSERT_EQ(0, indexes());
  auto ds = SqlDatastore::OpenSqlite(path);
  EXPECT_EQ(1, indexes());
  PropertyBag props;
  EXPECT_FALSE(ds->Logon("u", kstr::MakePassword("p"), props).Empty());
}

// No call leaves a read open on the store's connection, whether it answers
// or refuses: a kept read pins a snapshot, so no checkpoint (the store's own
// or an operator's) could fold the log past it and the log would grow with
// every commit for the broker's whole run.
TEST(SqliteStoreTest, NoCallLeavesAReadOpen) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/policy.db";
  auto ds = SqlDatastore::OpenSqlite(path);
  ds->SetHashIterations(10);
  ds->AddUser("alice", kstr::MakePassword("a-pass"));
  ds->AddUser("bob", kstr::MakePassword("b-pass"));
  // The cases share these through reference captures and run in table order: the logons set the
  // tokens, the add sets the change list and the object, and later cases use them. Moving or
  // removing an entry breaks those after it.
  AuthToken a, b;
  ObjectID cl = 0, cat = 0;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"opening the store", [] {}},
      {"logons",
       [&] {
         PropertyBag props;
         a = ds->Logon("alice", kstr::MakePassword("a-pass"), props);
         b = ds->Logon("bob", kstr::MakePassword("b-pass"), props);
       }},
      {"an object added and checked in",
       [&] {
         PropertyBag out;
         ds->AllocChangelist(a, ds->GetCurrentViewID(a), "editor", out);
         cl = out.Get(BagKeys::kChangelistID).GetUnit();
         AddResult r;
         ds->CheckOutForAdd(a, cl, 0, kCategory, kAutoExtID, r);
         // An ASSERT inside a lambda leaves only the lambda, so the loop still goes on to its
         // checkpoint checks.
         ASSERT_NE(0u, r.NewID);
         cat = r.NewID;
         ObjectCreate c;
         c.m_Type = kCategory;
         c.m_ID = r.NewID;
         c.m_ExtID = r.ExtID;
         ds->Checkin(a, cl, {c}, {}, {});
       }},
      {"an edit performed and checked in",
       [&] {
         CheckoutResult r;
         ds->Perform(a, cl, {}, {{kCategory, cat}}, {}, r);
         ASSERT_TRUE(r.Success);
         ObjectModify m;
         m.m_Type = kCategory;
         m.m_ID = cat;
         ds->Checkin(a, cl, {}, {m}, {});
       }},
      {"objects, root and the change feed read",
       [&] {
         PropertyBag object;
         ds->GetObject(a, kCategory, cat, object);
         PropertyBagList out;
         ds->GetVersionedObjects(a, ds->GetCurrentViewID(a), kCategory, out);
         ds->GetRootObjectID(a);
         ds->ClientPing(a, 0, {ds->GetCurrentViewID(a)}, {cl}, out);
       }},
      {"a transaction id registered, read and cleared",
       [&] {
         PropertyBag out;
         ds->RegisterTransactionID(a, "tx1", 60, out);
         ds->GetTransactionID(a, out);
         ds->ClearTransactionID(a, "tx1", out);
       }},
      {"a call refused after reading a row",
       [&] { EXPECT_THROW(ds->FreeChangelist(b, cl), ServerException); }},
      {"globals, audit and aliases",
       [&] {
         PropertyBag g, out;
         g.Set("Mode", Any::FromUnit(3));
         ds->SetGlobals(a, g);
         ds->GetGlobals(a, out);
         ds->AddAuditRecord(a, g);
         ds->GetLastAuditId(a);
         ds->GetAuditRecordsCount(a, kstr::SysTime(), kstr::SysTime(0x7FFFFFFF, 0));
         ds->CreateAlias(a, "value", out);
         ds->GetAliasValue(a, out.Get(BagKeys::kAlias).GetText(), out);
         ds->GetAPICommitTime(a, out);
       }},
      {"clean-up", [&] { ds->CleanupStaleData(KxTimePeriod(0, 1, 0, 0), KxTimePeriod(0, 1, 0, 0), KxTimePeriod(1, 0, 0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Checkpoints through a separate connection while the store stays open, after every case, so
    // that a failure is traced to the call that left the read.
    const OutsideCheckpoint cp = CheckpointFromOutside(path);
    // An empty log would make the next comparison hold trivially. With 12 frames in the log and a
    // read pinned at frame 9, for example, only 9 could be moved and the comparison would fail.
    EXPECT_GT(cp.logFrames, 0);
    EXPECT_EQ(cp.logFrames, cp.moved);
  }
}

// A store whose folder has no space left refuses the calls that write with
// NoDatabase naming the folder, and nothing else: reads are served, nothing
// committed is lost, the log tells the episode once, and the store takes
// writes again once there is room.
TEST(SqliteStoreTest, AFullFolderRefusesWritesNamingItAndIsToldOnce) {
  kxtest::TempCwd dir;
  kxtest::SmallDisk disk(dir.path() + "/disk");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string path = disk.Path() + "/policy.db";
  {
    // The user is added by a store that is closed again, so the one under test opens an existing
    // file.
    auto seed = SqlDatastore::OpenSqlite(path);
    seed->SetHashIterations(10);
    seed->AddUser("alice", kstr::MakePassword("a-pass"));
  }
  auto ds = SqlDatastore::OpenSqlite(path);
  PropertyBag props;
  const AuthToken token = ds->Logon("alice", kstr::MakePassword("a-pass"), props);
  PropertyBag globals;
  globals.Set("Mode", Any::FromUnit(3));
  ds->SetGlobals(token, globals);
  // Capturing starts before the disk is filled, so that the first refusal, the one that is logged,
  // is not missed.
  kxtest::LogCapture log("PolicyBroker.SqliteStore");
  disk.Fill();
  const std::string reason = "no space left in the policy store's folder " + disk.Path() + "/";
  // A logon writes a session, so it needs room on the disk. Five refusals in a row must all carry
  // the reason while producing a single error record.
  for (int i = 0; i < 5; ++i) {
    try {
      ds->Logon("alice", kstr::MakePassword("a-pass"), props);
      FAIL() << "a session was written to a full disk";
    } catch (const ServerException& e) {
      EXPECT_EQ(e.GetType(), ServerException::NoDatabase);
      EXPECT_EQ(e.GetReason(), reason);
    }
  }
  // The token was issued while there was room, and reading with it must still work. No check-in
  // has taken place, so the view is still 1.
  EXPECT_EQ(1u, ds->GetCurrentViewID(token));
  PropertyBag back;
  ds->GetGlobals(token, back);
  EXPECT_EQ(globals, back);
  int told = 0;
  for (const auto& record : log.Records()) {
    // Adds one for each record that is both an error and contains the reason, since the comparison
    // binds tighter than the assignment.
    told += record.level == kstr::diag::LV_ERROR && record.text.find(reason) != std::string::npos;
  }
  EXPECT_EQ(told, 1);

  disk.Free();
  // This logon is the first write after the space is freed; its success is what ends the episode
  // and brings the message checked below.
  EXPECT_FALSE(ds->Logon("alice", kstr::MakePassword("a-pass"), props).Empty());
  EXPECT_TRUE(log.Has(kstr::diag::LV_INFO, "The policy store " + path + " takes writes again"));
}

TEST_P(SqlDatastoreTest, GlobalsAuditAliasesAndAcls) {
  PropertyBag g;
  g.Set("Mode", Any::FromUnit(3));
  m_ds->SetGlobals(m_a, g);
  PropertyBag back;
  m_ds->GetGlobals(m_a, back);
  EXPECT_EQ(g, back);

  PropertyBag rec;
  rec.Set("What", Any::FromText("x"));
  m_ds->AddAuditRecord(m_a, rec);
  // Audit ids start at 1 in an empty store, and reading from id 1 below includes that record.
  EXPECT_EQ(1u, m_ds->GetLastAuditId(m_a));
  PropertyBagList audit;
  m_ds->GetAuditRecordsById(m_a, 1, kstr::SysTime(), 10, audit);
  ASSERT_EQ(1u, audit.size());
  EXPECT_EQ("x", audit[0].Get("What").GetText());

  PropertyBag alias;
  m_ds->CreateAlias(m_a, "value", alias);
  PropertyBag value;
  m_ds->GetAliasValue(m_a, alias.Get(BagKeys::kAlias).GetText(), value);
  EXPECT_EQ("value", value.Get(BagKeys::kValue).GetText());

  PropertyBagList acl;
  acl.emplace_back();
  acl[0].Set("User", Any::FromText("alice"));
  m_ds->SetAclFor(m_a, 5, acl);
  // Removes the very entry that was just set, with nothing to add, so the list must end up empty.
  // No object with id 5 was created; the access list is kept by id alone.
  m_ds->UpdateAclFor(m_a, 5, {}, acl);
  PropertyBagList got;
  m_ds->GetAclFor(m_a, 5, got);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(m_ds->GetDatabaseVersion().FindSpec("Adapter", kstr::PolicyBroker::Common::ComponentVersion::Exposed));
}

// Separate instantiations give each dialect its own name prefix, so one can be run by filter
// without the other.
INSTANTIATE_TEST_SUITE_P(Sqlite, SqlDatastoreTest, ::testing::Values(Dialect::Sqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, SqlDatastoreTest, ::testing::Values(Dialect::Postgres));

}  // namespace

// The store holds credentials (in their hashed form) and policies: its files
// are the owner's alone whatever the umask.
TEST(SqliteStoreFilesTest, AreCreatedOwnerOnly) {
  kxtest::TempCwd dir;
  // Under this mask a file requested with mode 0666 would come out as 0644, readable by others. A
  // mode of 0600 can then come only from the store itself.
  const mode_t oldMask = ::umask(022);
  {
    std::shared_ptr<SqlDatastore> ds = SqlDatastore::OpenSqlite(dir.path() + "/policy.db");
    ds->SetHashIterations(10);
    ds->AddUser("alice", kstr::MakePassword("a-pass"));
    // The store must still be open here, because SQLite normally removes the log and shared-memory
    // files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st;
      const std::string file = dir.path() + "/policy.db" + suffix;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      // The mask strips the file type bits and keeps the permission, set-id and sticky bits, so
      // none of the latter may be set either.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
  }
  ::umask(oldMask);
}
