/*
 * Keeps typed, owned objects as numbered versions in SQL tables, so that a client can read the
 * whole store as it stood in a chosen view. A session from a logon opens a change list, reserves
 * objects with Perform or CheckOutForAdd, and Checkin then turns those reservations into one new
 * view and rows of the change feed. The private helpers expect the mutex to be held, and it is
 * recursive because some public methods call others. Refusals are thrown, which makes an open
 * SqlTransaction roll back, while check-out conflicts are reported in result structures. Views and
 * change lists live only while they are touched; CleanupStaleData removes the rest.
 */
#include "SqlDatastore.h"

#include <algorithm>
#include <map>
#include <set>

#include "AnyWire.h"
#include "BagKeys.h"
#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "Clock.h"
#include "DBException.h"
#include "PasswordHash.h"
#include "ServerException.h"
#include "SqliteConnection.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {

// Being larger than the view numbers in use, it lets one range test, from_view <= v AND to_view >
// v, find current and old versions alike. A version written in view 5 and replaced in view 9 is
// stored as 5..9 and seen in views 5 to 8.
constexpr std::int64_t kOpen = 0xFFFFFFFFLL;  // to_view of a version still current
// The numbers are stored in checkouts.kind and repeated as literals in SQL texts such as "kind =
// 3" and "(1, 2)", so they cannot be renumbered here alone. Perform also compares them as
// strength: reference, then edit, then delete.
enum Kind : std::int64_t { kRef = 0, kEdit = 1, kDelete = 2, kAdd = 3 };
// Stored in changes.op and handed to clients by ChangeBag. DeletedByOf has the 3 of kDeleted
// written out in its SQL.
enum Op : std::uint32_t { kAdded = 1, kEdited = 2, kDeleted = 3 };
// Bounds one ReserveForAdd call, which holds the mutex throughout and runs one transaction per
// object.
constexpr std::uint32_t kMaxReserve = 100000;
// The highest external id that automatic numbering in CheckOutForAdd gives out.
constexpr std::int64_t kMaxExtID = 0x7FFFFFFF;

using Lock = std::lock_guard<std::recursive_mutex>;

[[noreturn]] void Refuse(ServerException::Type type, const std::string& text) { throw ServerException(type, text); }

// Every object another object depends on: its owner and each reference in its
// properties.
std::set<IDRef> ReferencesOf(const PropertyBag& props) {
  // Only Ref and RefList values are collected, and the set drops repeats. The owner travels apart
  // from the properties, so WriteRefs adds it itself and Checkin tests it separately.
  std::set<IDRef> out;
  for (const auto& [name, v] : props.Values()) {
    if (v.GetKind() == Any::Ref) out.insert(v.GetRef());
    if (v.GetKind() == Any::RefList) out.insert(v.GetRefList().begin(), v.GetRefList().end());
  }
  return out;
}

// Compares object ids only, not types. Checkin uses it to see whether the new properties of a
// changed object have let go of an object being deleted.
bool RefersTo(const PropertyBag& props, ObjectID id) {
  for (const IDRef& r : ReferencesOf(props)) {
    if (r.object_id == id) return true;
  }
  return false;
}

// The arguments follow the column order of the SELECT in GetChangesSince. The 64-bit column values
// are narrowed to the 32-bit units of the bag.
PropertyBag ChangeBag(std::int64_t changeId, std::int64_t view, std::int64_t type, std::int64_t id, std::int64_t op) {
  PropertyBag b;
  b.Set(BagKeys::kChangeID, Any::FromUnit(static_cast<std::uint32_t>(changeId)));
  b.Set(BagKeys::kViewID, Any::FromUnit(static_cast<std::uint32_t>(view)));
  b.Set(BagKeys::kChangeType, Any::FromUnit(static_cast<std::uint32_t>(type)));
  b.Set(BagKeys::kChangeObject, Any::FromUnit(static_cast<std::uint32_t>(id)));
  b.Set(BagKeys::kOp, Any::FromUnit(static_cast<std::uint32_t>(op)));
  return b;
}

// `in` without repeats of an object (the first of each kept): a client may
// name one target once per referring entry.
CheckoutList DistinctCheckouts(const CheckoutList& in) {
  CheckoutList out;
  std::set<ObjectID> seen;
  for (const ObjectCheckout& c : in) {
    // insert().second is true only for the first entry with an id, so that entry's type is the one
    // kept. Repeats are dropped within one list only: an object may still be in both the edits and
    // the deletes of a call.
    if (seen.insert(c.m_ID).second) out.push_back(c);
  }
  return out;
}

}  // namespace

// A copy of one changelists row, taken by LoadChangelist after the session was checked. Later
// updates of the row do not reach it, so Checkin and Perform work with the view and checkpoint
// read at their start.
struct SqlDatastore::Changelist {
  ObjectID id = 0;
  ObjectID view = 0;
  std::string description;
  std::uint32_t checkpoint = 0;
};

SqlDatastore::SqlDatastore(std::unique_ptr<SqlConnection> connection)
    : m_db(std::move(connection)),
      m_hashIterations(PasswordHash::kDefaultIterations),
      m_logger("PolicyBroker.SqlDatastore") {
  Common::ComponentVersion::SpecDescriptor spec{"Adapter", Common::ComponentVersion::Exposed, SpecMinCompatible,
                                                SpecCurrent};
  // The single descriptor is passed as a half-open range of pointers, from &spec to one past it.
  m_version = Common::ComponentVersion(1, 0, 0, 0, &spec, &spec + 1);
  CreateSchema();
}

SqlDatastore::~SqlDatastore() = default;

std::shared_ptr<SqlDatastore> SqlDatastore::OpenSqlite(const std::string& path) {
  return std::make_shared<SqlDatastore>(std::make_unique<SqliteConnection>(path));
}

void SqlDatastore::CreateSchema() {
  Lock lock(m_mutex);
  const std::string blob = m_db->BlobType();
  const std::string autoId = m_db->AutoIdColumn();
  // Tables, indexes and the first rows share one transaction; an exception before Commit makes the
  // destructor call Rollback.
  SqlTransaction tx(*m_db);
  // Integer columns take the dialect's 64-bit type (SQLite's INTEGER is).
  const std::string integer = m_db->IntegerType();
  // Swaps each INTEGER for the dialect's type before running the text, including any inside the
  // blob and auto-id fragments. The search goes on behind the inserted type: starting again at the
  // same place would never end for a type name that itself contains INTEGER.
  const auto ddl = [&](std::string sql) {
    for (std::size_t at = sql.find("INTEGER"); at != std::string::npos; at = sql.find("INTEGER", at + integer.size())) {
      sql.replace(at, 7, integer);
    }
    m_db->Execute(sql);
  };
  ddl("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
  ddl("CREATE TABLE IF NOT EXISTS views(id INTEGER PRIMARY KEY, created INTEGER, touched INTEGER)");
  // One row is one version of an object. The key (id, from_view) allows an object a single version
  // per view, so a check-in can write it only once. A deletion adds no row; it just ends the range
  // of the last one.
  ddl(
      "CREATE TABLE IF NOT EXISTS objects(type INTEGER NOT NULL, id INTEGER NOT NULL, ext_id INTEGER NOT NULL,"
      " owner INTEGER NOT NULL, from_view INTEGER NOT NULL, to_view INTEGER NOT NULL, bag " + blob +
      " NOT NULL, PRIMARY KEY(id, from_view))");
  ddl("CREATE INDEX IF NOT EXISTS objects_by_type ON objects(type, to_view, from_view)");
  ddl("CREATE INDEX IF NOT EXISTS objects_by_owner ON objects(owner, to_view)");
  ddl("CREATE INDEX IF NOT EXISTS objects_open ON objects(id, to_view)");
  // Reserving an object's external id looks up the live ones of its type
  // under its owner; without this every add walks all the owner's objects.
  // Made here, so a store of an earlier version gains it when opened.
  ddl("CREATE INDEX IF NOT EXISTS objects_by_ext ON objects(type, owner, to_view, ext_id)");
  // Each row carries the same view range as the version of the source object it came from, so both
  // tables have to be closed together. An owner is stored here as a reference too, with dst_type
  // 0.
  ddl(
      "CREATE TABLE IF NOT EXISTS refs(src_type INTEGER, src_id INTEGER, from_view INTEGER, to_view INTEGER,"
      " dst_type INTEGER, dst_id INTEGER)");
  ddl("CREATE INDEX IF NOT EXISTS refs_by_dst ON refs(dst_id, to_view)");
  ddl("CREATE INDEX IF NOT EXISTS refs_by_src ON refs(src_id, to_view)");
  // The dialect's column text starts with "id", so the prefix makes its name change_id, the name
  // the feed queries use.
  ddl("CREATE TABLE IF NOT EXISTS changes(change_" + autoId +
                ", view INTEGER, type INTEGER, id INTEGER, op INTEGER, by_desc TEXT)");
  ddl("CREATE TABLE IF NOT EXISTS changelists(" + autoId +
                ", view INTEGER, description TEXT, session TEXT, touched INTEGER, checkpoint INTEGER)");
  // ext_id and owner matter only for kind 3, where they hold what was reserved for the new object;
  // Perform writes 0 for both in the other kinds.
  ddl(
      "CREATE TABLE IF NOT EXISTS checkouts(changelist INTEGER, type INTEGER, id INTEGER, kind INTEGER,"
      " checkpoint INTEGER, ext_id INTEGER, owner INTEGER)");
  ddl("CREATE INDEX IF NOT EXISTS checkouts_by_id ON checkouts(id)");
  // Check-ins and add checks look up one change list's entries by id, and
  // reserved external ids by type and owner: without these a large change
  // list costs quadratic time.
  ddl("DROP INDEX IF EXISTS checkouts_by_cl");
  ddl("CREATE INDEX IF NOT EXISTS checkouts_by_cl_id ON checkouts(changelist, id)");
  ddl("CREATE INDEX IF NOT EXISTS checkouts_by_owner ON checkouts(type, owner, ext_id)");
  ddl("CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, pwhash TEXT NOT NULL)");
  // The column name is quoted because USER is a reserved word in some SQL dialects. The key is the
  // token's digest, and the token itself is not stored.
  ddl("CREATE TABLE IF NOT EXISTS sessions(digest TEXT PRIMARY KEY, \"user\" TEXT, created INTEGER)");
  ddl("CREATE TABLE IF NOT EXISTS globals(name TEXT PRIMARY KEY, value " + blob + ")");
  ddl("CREATE TABLE IF NOT EXISTS txids(id TEXT PRIMARY KEY, expires INTEGER)");
  ddl("CREATE TABLE IF NOT EXISTS audit(" + autoId + ", at INTEGER, bag " + blob + ")");
  ddl("CREATE TABLE IF NOT EXISTS acl(" + autoId + ", object INTEGER, entry " + blob + ")");
  ddl("CREATE TABLE IF NOT EXISTS alias(alias TEXT PRIMARY KEY, value TEXT)");
  SqlQuery has = m_db->Query("SELECT COUNT(*) FROM views");
  has.Step();
  // Seeds a new store only; one that already has views keeps its counters. View 1 exists before
  // any object does, so CurrentView has a row to find. Object ids start at 1, which leaves 0 free
  // to mean "no owner" or "no object".
  if (has.Int(0) == 0) {
    std::int64_t now = Clock::Time();
    m_db->Query("INSERT INTO views(id, created, touched) VALUES(1, ?, ?)").Bind(1, now).Bind(2, now).Run();
    m_db->Query("INSERT INTO meta(key, value) VALUES('next_id', 1)").Run();
    m_db->Query("INSERT INTO meta(key, value) VALUES('api_commit', 0)").Run();
  }
  tx.Commit();
}

// --- helpers (called with m_mutex held) ---

std::string SqlDatastore::CheckToken(const AuthToken& token) {
  // The digest returned doubles as the session key: changelists.session holds it, and
  // LoadChangelist compares against it.
  if (token.Empty()) Refuse(ServerException::BadToken, "empty token");
  SqlQuery q = m_db->Query("SELECT \"user\" FROM sessions WHERE digest = ?");
  q.Bind(1, token.Digest());
  if (!q.Step()) Refuse(ServerException::BadToken, "unknown token");
  return token.Digest();
}

SqlDatastore::Changelist SqlDatastore::LoadChangelist(const std::string& session, ObjectID changelist) {
  SqlQuery q = m_db->Query("SELECT view, description, session, checkpoint FROM changelists WHERE id = ?");
  q.Bind(1, static_cast<std::int64_t>(changelist));
  // A change list that was freed or cleaned up gets the same message as a missing view. Several
  // callers ignore the returned struct and call this method only for its two checks.
  if (!q.Step()) Refuse(ServerException::InternalError, kViewGoneMessage);
  if (q.Text(2) != session) Refuse(ServerException::AccessDenied, "change list belongs to another logon");
  Changelist cl;
  cl.id = changelist;
  cl.view = static_cast<ObjectID>(q.Int(0));
  cl.description = q.Text(1);
  cl.checkpoint = static_cast<std::uint32_t>(q.Int(3));
  return cl;
}

// A view number from a client may have been removed by CleanupStaleData, and old object versions
// with it. Reading on would give an incomplete answer, so the call is refused instead.
void SqlDatastore::RequireView(ObjectID view) {
  SqlQuery q = m_db->Query("SELECT 1 FROM views WHERE id = ?");
  q.Bind(1, static_cast<std::int64_t>(view));
  if (!q.Step()) Refuse(ServerException::InternalError, kViewGoneMessage);
}

// An aggregate yields a row even for an empty table, so Step needs no test. The value is not null
// because the schema seeds view 1 and the clean-up spares the newest view.
ObjectID SqlDatastore::CurrentView() {
  SqlQuery q = m_db->Query("SELECT MAX(id) FROM views");
  q.Step();
  return static_cast<ObjectID>(q.Int(0));
}

std::uint32_t SqlDatastore::LastChangeID() {
  // With no changes yet the answer is 0, and GetChangesSince(0) then starts with the first change.
  SqlQuery q = m_db->Query("SELECT COALESCE(MAX(change_id), 0) FROM changes");
  q.Step();
  return static_cast<std::uint32_t>(q.Int(0));
}

// One counter serves all types. Reading and raising it are two statements, so they belong in the
// caller's transaction: if CheckOutForAdd rolls back, the number is free again. Once committed it
// is not handed out again, even when UndoCheckouts drops the reservation. With 1 stored, the call
// returns 1 and stores 2.
std::int64_t SqlDatastore::NextObjectID() {
  SqlQuery q = m_db->Query("SELECT value FROM meta WHERE key = 'next_id'");
  q.Step();
  std::int64_t id = q.Int(0);
  if (id >= kOpen) Refuse(ServerException::InternalError, "object ids exhausted");
  m_db->Query("UPDATE meta SET value = ? WHERE key = 'next_id'").Bind(1, id + 1).Run();
  return id;
}

// Description of the change list that committed the deletion of `id`.
std::string SqlDatastore::DeletedByOf(ObjectID id) {
  // The 3 is kDeleted. Rows come newest first and only the first is read; an id with no recorded
  // deletion gives "unknown".
  SqlQuery q = m_db->Query("SELECT by_desc FROM changes WHERE id = ? AND op = 3 ORDER BY change_id DESC");
  q.Bind(1, static_cast<std::int64_t>(id));
  return q.Step() ? q.Text(0) : std::string("unknown");
}

// Description of another change list holding `id` with a check-out of the
// given kinds (an SQL list of kind numbers), or "".
std::string SqlDatastore::HolderOf(ObjectID id, ObjectID exceptChangelist, const char* kinds) {
  // `kinds` is pasted into the SQL text, so it must be a constant of the code such as "(1, 2)" and
  // never client input. Each different list makes a statement text of its own in the cache. If
  // several change lists hold the object, the one with the lowest id is named.
  SqlQuery q = m_db->Query(std::string("SELECT c.description FROM checkouts k JOIN changelists c ON "
                                            "c.id = k.changelist WHERE k.id = ? AND k.changelist <> ? AND "
                                            "k.kind IN ") + kinds + " ORDER BY k.changelist");
  q.Bind(1, static_cast<std::int64_t>(id)).Bind(2, static_cast<std::int64_t>(exceptChangelist));
  return q.Step() ? q.Text(0) : std::string();
}

void SqlDatastore::WriteRefs(TypeID type, ObjectID id, ObjectID owner, const PropertyBag& props, ObjectID view) {
  std::set<IDRef> refs = ReferencesOf(props);
  // The owner's type is not known here, so 0 is stored. With the owner among the references, the
  // search for referrers that guards a delete finds owned objects through the same query.
  if (owner != 0) refs.insert(IDRef{owner, 0});
  for (const IDRef& r : refs) {
    m_db->Query("INSERT INTO refs(src_type, src_id, from_view, to_view, dst_type, dst_id) VALUES(?,?,?,?,?,?)")
        .Bind(1, type)
        .Bind(2, static_cast<std::int64_t>(id))
        .Bind(3, static_cast<std::int64_t>(view))
        .Bind(4, kOpen)
        .Bind(5, r.type_id)
        .Bind(6, static_cast<std::int64_t>(r.object_id))
        .Run();
  }
}

// --- users and sessions ---

void SqlDatastore::AddUser(const utf8_string& name, const Password& password) {
  if (name.empty()) throw DBException("empty user name");
  // Hashing is iterated and slow on purpose, so it is done before the lock is taken and does not
  // hold up other calls.
  std::string hash = PasswordHash::Make(password, m_hashIterations);
  Lock lock(m_mutex);
  // A name that already exists gets the new hash instead of an error.
  m_db->Query("INSERT INTO users(name, pwhash) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET pwhash = excluded.pwhash")
      .Bind(1, name)
      .Bind(2, hash)
      .Run();
}

AuthToken SqlDatastore::DoLogon(const utf8_string& name, const Password& password, PropertyBag& props) {
  std::string stored;
  {
    // The block ends the query and releases the mutex before the slow password check below. A name
    // that is not found leaves `stored` empty.
    Lock lock(m_mutex);
    SqlQuery q = m_db->Query("SELECT pwhash FROM users WHERE name = ?");
    q.Bind(1, name);
    if (q.Step()) stored = q.Text(0);
  }
  // Unknown user and wrong password are refused alike.
  if (stored.empty() || !PasswordHash::Verify(password, stored)) {
    DIAG_LOG(m_logger, diag::LV_INFO, "logon refused for user \"" << name << "\"");
    Refuse(ServerException::AccessDenied, "logon refused");
  }
  AuthToken token = AuthToken::Generate();
  Lock lock(m_mutex);
  m_db->Query("INSERT INTO sessions(digest, \"user\", created) VALUES(?, ?, ?)")
      .Bind(1, token.Digest())
      .Bind(2, name)
      .Bind(3, static_cast<std::int64_t>(Clock::Time()))
      .Run();
  // The view and the last change id are read under the same lock as the insert, so no check-in
  // through this object falls between them. The client can load that view and then follow the feed
  // from that id without a gap.
  props.Set(BagKeys::kUserName, Any::FromText(name));
  props.Set(BagKeys::kViewID, Any::FromUnit(CurrentView()));
  props.Set(BagKeys::kLastChangeID, Any::FromUnit(LastChangeID()));
  return token;
}

AuthToken SqlDatastore::Logon(const utf8_string& name, const Password& password, PropertyBag& props) {
  return DoLogon(name, password, props);
}

AuthToken SqlDatastore::LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) {
  return DoLogon(name, password, props);
}

void SqlDatastore::Logoff(const AuthToken& token) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  SqlTransaction tx(*m_db);
  // The check-outs have to go first, because the subquery finds them through the changelists rows
  // that the next statement deletes. Ending a session thus frees everything it had reserved.
  m_db->Query("DELETE FROM checkouts WHERE changelist IN (SELECT id FROM changelists WHERE session = ?)")
      .Bind(1, session)
      .Run();
  m_db->Query("DELETE FROM changelists WHERE session = ?").Bind(1, session).Run();
  m_db->Query("DELETE FROM sessions WHERE digest = ?").Bind(1, session).Run();
  tx.Commit();
}

// --- globals and reading ---

void SqlDatastore::GetGlobals(const AuthToken& token, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // Values are set into `out` one by one; entries it already has under other names remain.
  SqlQuery q = m_db->Query("SELECT name, value FROM globals ORDER BY name");
  while (q.Step()) {
    std::vector<unsigned char> bytes = q.Blob(1);
    ByteArrayReader r(bytes);
    DataInputStream in(r);
    out.Set(q.Text(0), GetAny(in));
  }
}

void SqlDatastore::SetGlobals(const AuthToken& token, const PropertyBag& values) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The transaction stores all the given values or none. Names that are not given keep their
  // stored value, as nothing is deleted here.
  SqlTransaction tx(*m_db);
  for (const auto& [name, value] : values.Values()) {
    std::vector<unsigned char> bytes;
    ByteArrayWriter w(bytes);
    DataOutputStream out(w);
    PutAny(out, value);
    m_db->Query("INSERT INTO globals(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .Bind(1, name)
        .BindBlob(2, bytes)
        .Run();
  }
  tx.Commit();
}

ObjectID SqlDatastore::GetCurrentViewID(const AuthToken& token) {
  Lock lock(m_mutex);
  CheckToken(token);
  return CurrentView();
}

ObjectID SqlDatastore::GetRootObjectID(const AuthToken& token) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The root is the current object without an owner that has the lowest id. MIN over no rows still
  // gives one row, holding NULL, and that becomes 0.
  SqlQuery q = m_db->Query("SELECT MIN(id) FROM objects WHERE owner = 0 AND to_view = ?");
  q.Bind(1, kOpen);
  q.Step();
  return q.IsNull(0) ? 0 : static_cast<ObjectID>(q.Int(0));
}

namespace {
// Both SELECTs that feed this must keep the column order below. The column values are set after
// decoding, so they win over entries of the same name in the stored bag.
PropertyBag ObjectBag(const SqlQuery& q) {
  // Columns: type, id, ext_id, owner, from_view, bag.
  PropertyBag b = PropertyBag::Decode(q.Blob(5));
  b.Set(BagKeys::kTypeID, Any::FromUnit(static_cast<std::uint32_t>(q.Int(0))));
  b.Set(BagKeys::kObjectID, Any::FromUnit(static_cast<std::uint32_t>(q.Int(1))));
  b.Set(BagKeys::kExtID, Any::FromUnit(static_cast<std::uint32_t>(q.Int(2))));
  b.Set(BagKeys::kOwner, Any::FromUnit(static_cast<std::uint32_t>(q.Int(3))));
  b.Set(BagKeys::kFromView, Any::FromUnit(static_cast<std::uint32_t>(q.Int(4))));
  return b;
}
}  // namespace

// Reads the current version whatever view the client works in; the type must match as well as the
// id.
void SqlDatastore::GetObject(const AuthToken& token, TypeID type, ObjectID id, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query(
      "SELECT type, id, ext_id, owner, from_view, bag FROM objects WHERE id = ? AND type = ? AND to_view = ?");
  q.Bind(1, static_cast<std::int64_t>(id)).Bind(2, type).Bind(3, kOpen);
  if (!q.Step()) Refuse(ServerException::InternalError, "no such object");
  out = ObjectBag(q);
}

void SqlDatastore::GetVersionedObjects(const AuthToken& token, ObjectID view, TypeID type, PropertyBagList& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  RequireView(view);
  // Reading a view counts as using it and restarts its grace period in CleanupStaleData.
  m_db->Query("UPDATE views SET touched = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(Clock::Time()))
      .Bind(2, static_cast<std::int64_t>(view))
      .Run();
  // The lower bound is inclusive and the upper one exclusive. A version stored as 3..7 is returned
  // for views 3 to 6; in view 7 its successor, which starts at 7, takes over, so no object appears
  // twice.
  SqlQuery q = m_db->Query(
      "SELECT type, id, ext_id, owner, from_view, bag FROM objects WHERE type = ? AND from_view <= ? AND "
      "to_view > ? ORDER BY id");
  q.Bind(1, type).Bind(2, static_cast<std::int64_t>(view)).Bind(3, static_cast<std::int64_t>(view));
  while (q.Step()) out.push_back(ObjectBag(q));
}

// --- change lists ---

void SqlDatastore::AllocChangelist(const AuthToken& token, ObjectID view, const utf8_string& description,
                                   PropertyBag& out) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  RequireView(view);
  // RETURNING hands back the number the database gave the row, which spares a second lookup. The
  // checkpoint starts at 0, and the given view is the one Perform measures objects against.
  SqlQuery ins = m_db->Query(
      "INSERT INTO changelists(view, description, session, touched, checkpoint) VALUES(?, ?, ?, ?, 0) "
      "RETURNING id");
  ins.Bind(1, static_cast<std::int64_t>(view))
      .Bind(2, description)
      .Bind(3, session)
      .Bind(4, static_cast<std::int64_t>(Clock::Time()));
  ins.Step();
  std::int64_t id = ins.Int(0);
  ins.Run();
  out.Set(BagKeys::kChangelistID, Any::FromUnit(static_cast<std::uint32_t>(id)));
  out.Set(BagKeys::kViewID, Any::FromUnit(view));
}

void SqlDatastore::FreeChangelist(const AuthToken& token, ObjectID changelist) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  // Called for its checks only: a session can free just its own change lists.
  LoadChangelist(session, changelist);
  SqlTransaction tx(*m_db);
  m_db->Query("DELETE FROM checkouts WHERE changelist = ?").Bind(1, static_cast<std::int64_t>(changelist)).Run();
  m_db->Query("DELETE FROM changelists WHERE id = ?").Bind(1, static_cast<std::int64_t>(changelist)).Run();
  tx.Commit();
}

// Restarts the grace period after which CleanupStaleData would drop the change list together with
// its check-outs.
void SqlDatastore::TouchChangelist(const AuthToken& token, ObjectID changelist) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  LoadChangelist(session, changelist);
  m_db->Query("UPDATE changelists SET touched = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(Clock::Time()))
      .Bind(2, static_cast<std::int64_t>(changelist))
      .Run();
}

void SqlDatastore::AdvanceChangelist(const AuthToken& token, ObjectID changelist, ObjectID view) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  Changelist cl = LoadChangelist(session, changelist);
  RequireView(view);
  // The same view is accepted and merely refreshes the touch time. Moving forward widens what
  // Perform accepts, since it refuses objects whose current version is newer than this view.
  if (view < cl.view) Refuse(ServerException::AccessDenied, "a change list cannot move back");
  m_db->Query("UPDATE changelists SET view = ?, touched = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(view))
      .Bind(2, static_cast<std::int64_t>(Clock::Time()))
      .Bind(3, static_cast<std::int64_t>(changelist))
      .Run();
}

std::uint32_t SqlDatastore::SetCheckPoint(const AuthToken& token, ObjectID changelist) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  Changelist cl = LoadChangelist(session, changelist);
  // Check-outs recorded from now on carry the new number. If A is checked out at 0, this returns
  // 1, and B is then checked out at 1, UndoCheckouts(1) releases B alone and UndoCheckouts(0)
  // releases both.
  std::uint32_t next = cl.checkpoint + 1;
  m_db->Query("UPDATE changelists SET checkpoint = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(next))
      .Bind(2, static_cast<std::int64_t>(changelist))
      .Run();
  return next;
}

void SqlDatastore::UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  LoadChangelist(session, changelist);
  // Reservations for adding are dropped as well. The change list's own checkpoint number is not
  // lowered, so later check-outs still carry the highest number set.
  m_db->Query("DELETE FROM checkouts WHERE changelist = ? AND checkpoint >= ?")
      .Bind(1, static_cast<std::int64_t>(changelist))
      .Bind(2, static_cast<std::int64_t>(checkpoint))
      .Run();
}

// Checks all the requested check-outs first and gathers every conflict in `result` instead of
// stopping at the first one. Only when there is none are they recorded, so the caller gets all of
// them or nothing. A bad token or change list is thrown, not reported.
void SqlDatastore::Perform(const AuthToken& token, ObjectID changelist, const CheckoutList& referencesAsked,
                           const CheckoutList& editsAsked, const CheckoutList& deletesAsked, CheckoutResult& result) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  Changelist cl = LoadChangelist(session, changelist);
  result = CheckoutResult();
  const CheckoutList references = DistinctCheckouts(referencesAsked);
  const CheckoutList edits = DistinctCheckouts(editsAsked);
  const CheckoutList deletes = DistinctCheckouts(deletesAsked);
  SqlTransaction tx(*m_db);

  // Whether this change list holds `id` with a check-out of `kind`.
  auto holds = [&](ObjectID id, Kind kind) {
    // Matches the exact kind: a held delete does not count as a held edit. The query ends with the
    // lambda, so it may be called repeatedly, even while the referrer query further down is still
    // being stepped, because that one has another text.
    SqlQuery q = m_db->Query("SELECT 1 FROM checkouts WHERE changelist = ? AND id = ? AND kind = ?");
    q.Bind(1, static_cast<std::int64_t>(changelist)).Bind(2, static_cast<std::int64_t>(id)).Bind(3, kind);
    return q.Step();
  };
  // Objects this change list reserved for adding are its own: no conflicts.
  auto ownAdd = [&](ObjectID id) { return holds(id, kAdd); };
  // from_view of the current version, or -1 when the object is gone.
  auto currentFrom = [&](ObjectID id) -> std::int64_t {
    // Views start at 1, so -1 cannot be mistaken for a real from_view.
    SqlQuery q = m_db->Query("SELECT from_view FROM objects WHERE id = ? AND to_view = ?");
    q.Bind(1, static_cast<std::int64_t>(id)).Bind(2, kOpen);
    return q.Step() ? q.Int(0) : -1;
  };
  // An object can break several rules at once but is listed once. One that is held elsewhere and
  // also newer than the view has both CheckedOutBy and LastViewID filled in, and a single entry
  // here.
  auto fail = [&](const ObjectCheckout& c) {
    IDRef r{c.m_ID, c.m_Type};
    if (std::find(result.FailedObjects.begin(), result.FailedObjects.end(), r) == result.FailedObjects.end()) {
      result.FailedObjects.push_back(r);
    }
  };
  // Referrers being deleted, or edited by this change list (which may drop
  // the reference before check-in; Checkin verifies), do not block a delete.
  // Held check-outs are looked up per referrer: a call costs what it asks,
  // not the size of its change list.
  std::set<ObjectID> deleting;
  for (const ObjectCheckout& c : deletes) deleting.insert(c.m_ID);
  std::set<ObjectID> editing;
  for (const ObjectCheckout& c : edits) editing.insert(c.m_ID);
  // Both tests look at this call and at check-outs from earlier calls, so a group of related
  // objects can be taken in several steps.
  auto isDeleting = [&](ObjectID id) { return deleting.count(id) != 0 || holds(id, kDelete); };
  auto isEditing = [&](ObjectID id) { return editing.count(id) != 0 || holds(id, kEdit); };

  // A reference only needs its target to last. Another change list editing the target is no
  // conflict, nor is a version newer than this view; a deleted target, or one held for delete
  // elsewhere, is.
  for (const ObjectCheckout& c : references) {
    if (ownAdd(c.m_ID)) continue;
    if (currentFrom(c.m_ID) < 0) {
      result.DeletedBy = DeletedByOf(c.m_ID);
      fail(c);
      continue;
    }
    std::string holder = HolderOf(c.m_ID, changelist, "(2)");
    if (!holder.empty()) {
      result.DeletedBy = holder;
      fail(c);
    }
  }
  auto checkWritable = [&](const ObjectCheckout& c) {
    if (ownAdd(c.m_ID)) return;
    std::int64_t from = currentFrom(c.m_ID);
    if (from < 0) {
      result.DeletedBy = DeletedByOf(c.m_ID);
      fail(c);
      return;
    }
    // Another list's edit or delete blocks writing. Its plain references do not block an edit; the
    // delete loop tests for those separately.
    std::string holder = HolderOf(c.m_ID, changelist, "(1, 2)");
    if (!holder.empty()) {
      result.CheckedOutBy = holder;
      fail(c);
    }
    // The current version was written after the view this change list works from, so the edit
    // would rest on outdated content. With the list at view 4, an object whose from_view is 6 is
    // refused and one at 4 passes. LastViewID tells the caller how far AdvanceChangelist can go.
    if (from > cl.view) {
      result.LastViewID = CurrentView();
      fail(c);
    }
  };
  for (const ObjectCheckout& c : edits) checkWritable(c);
  for (const ObjectCheckout& c : deletes) {
    checkWritable(c);
    // Another change list relies on this object through a reference check-out, even if no
    // committed object refers to it yet.
    std::string referrer = HolderOf(c.m_ID, changelist, "(0)");
    if (!referrer.empty()) {
      result.ReferencedBy = referrer;
      fail(c);
    }
    // Reference rows and object rows share their ranges, so joining on equal to_view pairs each
    // reference with the version it belongs to, here the current one.
    SqlQuery q = m_db->Query(
        "SELECT r.src_type, r.src_id, o.owner FROM refs r JOIN objects o ON o.id = r.src_id AND o.to_view = r.to_view "
        "WHERE r.dst_id = ? AND r.to_view = ? ORDER BY r.src_id");
    q.Bind(1, static_cast<std::int64_t>(c.m_ID)).Bind(2, kOpen);
    bool referenced = false;
    while (q.Step()) {
      ObjectID src = static_cast<ObjectID>(q.Int(1));
      // An owned object cannot shed its owner by being edited, since Checkin copies the stored
      // owner into the new version. It has to be deleted too, so isEditing excuses only plain
      // referrers.
      bool owned = static_cast<ObjectID>(q.Int(2)) == c.m_ID;
      if (isDeleting(src) || (!owned && isEditing(src))) continue;
      // The referrer itself is listed as failed, and the target is added after the loop, so the
      // caller learns which objects to include in the delete or edit.
      IDRef r{src, static_cast<TypeID>(q.Int(0))};
      if (std::find(result.FailedObjects.begin(), result.FailedObjects.end(), r) == result.FailedObjects.end()) {
        result.FailedObjects.push_back(r);
      }
      referenced = true;
    }
    if (referenced) {
      result.ReferencedByObjects = true;
      fail(c);
    }
  }
  // Zero means no check above has set LastViewID, as real views start at 1.
  if (!result.FailedObjects.empty()) {
    if (result.LastViewID == 0) result.LastViewID = CurrentView();
    result.Success = false;
    return;  // the transaction rolls back: nothing was recorded
  }

  auto record = [&](const ObjectCheckout& c, Kind kind) {
    if (ownAdd(c.m_ID)) return;
    // The strongest held kind comes first. With an edit (1) held, asking for a reference (0) adds
    // nothing, while asking for a delete (2) adds a second row beside the edit. That row has the
    // present checkpoint, so undoing back to it leaves an older edit in place.
    SqlQuery have = m_db->Query("SELECT kind FROM checkouts WHERE changelist = ? AND id = ? ORDER BY kind DESC");
    have.Bind(1, static_cast<std::int64_t>(changelist)).Bind(2, static_cast<std::int64_t>(c.m_ID));
    if (have.Step() && have.Int(0) >= kind) return;  // already held at least as strongly
    m_db->Query("INSERT INTO checkouts(changelist, type, id, kind, checkpoint, ext_id, owner) VALUES(?,?,?,?,?,0,0)")
        .Bind(1, static_cast<std::int64_t>(changelist))
        .Bind(2, c.m_Type)
        .Bind(3, static_cast<std::int64_t>(c.m_ID))
        .Bind(4, kind)
        .Bind(5, static_cast<std::int64_t>(cl.checkpoint))
        .Run();
  };
  // Weakest kind first: an object in both the edits and the deletes gets a row for each. In the
  // opposite order the delete would already be held and the edit row would be skipped.
  for (const ObjectCheckout& c : references) record(c, kRef);
  for (const ObjectCheckout& c : edits) record(c, kEdit);
  for (const ObjectCheckout& c : deletes) record(c, kDelete);
  m_db->Query("UPDATE changelists SET touched = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(Clock::Time()))
      .Bind(2, static_cast<std::int64_t>(changelist))
      .Run();
  tx.Commit();
  result.Success = true;
  result.LastViewID = CurrentView();
}

void SqlDatastore::CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                                  std::uint32_t extID, AddResult& result) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  Changelist cl = LoadChangelist(session, changelist);
  result = AddResult();
  // Set before the checks so that the early returns below report it too. Those returns leave `tx`
  // uncommitted, and nothing is reserved.
  result.LastViewID = CurrentView();
  SqlTransaction tx(*m_db);
  if (owner != 0) {
    // The owner may be a current object or one this change list has reserved but not yet checked
    // in, so a parent and its children can be reserved before either exists. Owner 0 means none
    // and skips these checks.
    SqlQuery own = m_db->Query(
        "SELECT 1 FROM objects WHERE id = ? AND to_view = ? UNION ALL "
        "SELECT 1 FROM checkouts WHERE id = ? AND changelist = ? AND kind = 3");
    own.Bind(1, static_cast<std::int64_t>(owner))
        .Bind(2, kOpen)
        .Bind(3, static_cast<std::int64_t>(owner))
        .Bind(4, static_cast<std::int64_t>(changelist));
    if (!own.Step()) {
      result.DeletedBy = DeletedByOf(owner);
      return;
    }
    std::string holder = HolderOf(owner, changelist, "(2)");
    if (!holder.empty()) {
      result.DeletedBy = holder;
      return;
    }
  }
  if (extID == kAutoExtID) {
    // Numbers count per type and owner, over current objects and the reservations of all change
    // lists. With objects 1, 2 and 5 and a reservation for 7, the next is 8; gaps are not filled.
    // If both parts are empty the result is NULL and numbering starts at 1.
    SqlQuery q = m_db->Query(
        "SELECT MAX(m) FROM (SELECT MAX(ext_id) AS m FROM objects WHERE type = ? AND owner = ? AND to_view = ? "
        "UNION ALL SELECT MAX(ext_id) FROM checkouts WHERE type = ? AND owner = ? AND kind = 3) AS highest");
    q.Bind(1, type).Bind(2, static_cast<std::int64_t>(owner)).Bind(3, kOpen).Bind(4, type).Bind(5,
                                                                                            static_cast<std::int64_t>(owner));
    q.Step();
    std::int64_t next = (q.IsNull(0) ? 0 : q.Int(0)) + 1;
    if (next > kMaxExtID) {
      result.ExtIDStatus = ExtIDOutOfIDs;
      return;
    }
    extID = static_cast<std::uint32_t>(next);
  } else if (extID != 0) {
    // A chosen id must be unused among current objects and reservations, this list's own included.
    // Ids of deleted objects are free again because only open versions are searched. An id of 0
    // skips the test, so many objects may share it.
    SqlQuery q = m_db->Query(
        "SELECT 1 FROM objects WHERE type = ? AND owner = ? AND ext_id = ? AND to_view = ? UNION ALL "
        "SELECT 1 FROM checkouts WHERE type = ? AND owner = ? AND ext_id = ? AND kind = 3");
    q.Bind(1, type)
        .Bind(2, static_cast<std::int64_t>(owner))
        .Bind(3, static_cast<std::int64_t>(extID))
        .Bind(4, kOpen)
        .Bind(5, type)
        .Bind(6, static_cast<std::int64_t>(owner))
        .Bind(7, static_cast<std::int64_t>(extID));
    if (q.Step()) {
      result.ExtID = extID;
      result.ExtIDStatus = ExtIDDuplicate;
      return;
    }
  }
  std::int64_t id = NextObjectID();
  m_db->Query("INSERT INTO checkouts(changelist, type, id, kind, checkpoint, ext_id, owner) VALUES(?,?,?,3,?,?,?)")
      .Bind(1, static_cast<std::int64_t>(changelist))
      .Bind(2, type)
      .Bind(3, id)
      .Bind(4, static_cast<std::int64_t>(cl.checkpoint))
      .Bind(5, static_cast<std::int64_t>(extID))
      .Bind(6, static_cast<std::int64_t>(owner))
      .Run();
  tx.Commit();
  // Filled in only after the commit, so a failing commit reports no new id.
  result.NewID = static_cast<ObjectID>(id);
  result.ExtID = extID;
  result.ExtIDStatus = ExtIDOk;
}

void SqlDatastore::ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                                 std::uint32_t count, AddResultList& out) {
  if (count > kMaxReserve) Refuse(ServerException::AccessDenied, "too many objects reserved at once");
  Lock lock(m_mutex);
  // Each object is reserved in a transaction of its own, so a failure part way keeps the earlier
  // ones. The failing result is still added to `out`, with its reason, before the loop stops at
  // NewID 0. Passing 0 reserves no external id.
  for (std::uint32_t i = 0; i < count; ++i) {
    AddResult r;
    CheckOutForAdd(token, changelist, owner, type, 0, r);
    out.push_back(r);
    if (r.NewID == 0) break;
  }
}

// Works in two phases: the whole request is first tested against the check-outs and the current
// objects, then written under a single new view. Refuse throws in either phase and the transaction
// rolls back, so no part of a check-in stays behind. The result is the view the change list stands
// at afterwards.
ObjectID SqlDatastore::Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates,
                               const ModifyList& modifies, const DeleteList& deletes) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  Changelist cl = LoadChangelist(session, changelist);
  SqlTransaction tx(*m_db);

  auto held = [&](ObjectID id, TypeID type, Kind kind, std::int64_t* owner, std::int64_t* ext) {
    SqlQuery q = m_db->Query(
        "SELECT owner, ext_id FROM checkouts WHERE changelist = ? AND id = ? AND type = ? AND kind = ?");
    q.Bind(1, static_cast<std::int64_t>(changelist))
        .Bind(2, static_cast<std::int64_t>(id))
        .Bind(3, type)
        .Bind(4, kind);
    if (!q.Step()) return false;
    if (owner) *owner = q.Int(0);
    if (ext) *ext = q.Int(1);
    return true;
  };
  std::set<ObjectID> deleted, created;
  // Deletes come first because the modify checks and `alive` below need the finished set.
  for (const ObjectDelete& d : deletes) {
    if (!held(d.m_ID, d.m_Type, kDelete, nullptr, nullptr)) {
      Refuse(ServerException::AccessDenied, "delete of an object not checked out for delete");
    }
    deleted.insert(d.m_ID);
  }
  for (const ObjectCreate& c : creates) {
    std::int64_t owner = 0, ext = 0;
    // The owner and external id must be the reserved ones, because CheckOutForAdd tested only that
    // pair for a living owner and a free number.
    if (!held(c.m_ID, c.m_Type, kAdd, &owner, &ext) || owner != c.m_Owner || ext != c.m_ExtID) {
      Refuse(ServerException::AccessDenied, "create of an object not reserved by this change list");
    }
    if (!created.insert(c.m_ID).second) Refuse(ServerException::AccessDenied, "object created twice");
  }
  std::set<ObjectID> modified;
  for (const ObjectModify& m : modifies) {
    // A check-out for delete is the stronger one and permits a change as well.
    if (!held(m.m_ID, m.m_Type, kEdit, nullptr, nullptr) && !held(m.m_ID, m.m_Type, kDelete, nullptr, nullptr)) {
      Refuse(ServerException::AccessDenied, "change of an object not checked out for edit");
    }
    // Deleting and changing the same object in one check-in is refused too. Two versions of it
    // would also collide on the key (id, from_view).
    if (deleted.count(m.m_ID) || !modified.insert(m.m_ID).second) {
      Refuse(ServerException::AccessDenied, "object changed twice in one check-in");
    }
  }
  // Nothing may point at an object that is gone after this check-in.
  auto alive = [&](ObjectID id) {
    // The answer describes the state after this check-in: deletions count as done and creations as
    // present, so new objects may refer to one another in any order.
    if (deleted.count(id)) return false;
    if (created.count(id)) return true;
    SqlQuery q = m_db->Query("SELECT 1 FROM objects WHERE id = ? AND to_view = ?");
    q.Bind(1, static_cast<std::int64_t>(id)).Bind(2, kOpen);
    return q.Step();
  };
  auto checkRefs = [&](ObjectID owner, const PropertyBag& props) {
    if (owner != 0 && !alive(owner)) Refuse(ServerException::AccessDenied, "owner of an object is gone");
    for (const IDRef& r : ReferencesOf(props)) {
      if (!alive(r.object_id)) Refuse(ServerException::AccessDenied, "reference to an object that is gone");
    }
    for (const auto& [name, v] : props.Values()) {
      if (!name.empty() && name[0] == '$') Refuse(ServerException::AccessDenied, "reserved property name");
    }
  };
  for (const ObjectCreate& c : creates) checkRefs(c.m_Owner, c.m_Props);
  // The owner is passed as 0 because a change keeps the stored one; if that owner is being
  // deleted, the loop below catches it.
  for (const ObjectModify& m : modifies) checkRefs(0, m.m_Props);
  // Perform lets a delete through when its referrers are merely checked out for edit, so the
  // result is proved here. If B refers to a deleted A, B must be deleted as well or come with new
  // properties that no longer mention A; having B checked out but unchanged is refused.
  for (ObjectID id : deleted) {
    SqlQuery q = m_db->Query("SELECT src_id FROM refs WHERE dst_id = ? AND to_view = ?");
    q.Bind(1, static_cast<std::int64_t>(id)).Bind(2, kOpen);
    std::vector<ObjectID> srcs;
    while (q.Step()) srcs.push_back(static_cast<ObjectID>(q.Int(0)));
    for (ObjectID src : srcs) {
      if (deleted.count(src)) continue;
      auto m = std::find_if(modifies.begin(), modifies.end(), [&](const ObjectModify& x) { return x.m_ID == src; });
      bool dropped = m != modifies.end() && !RefersTo(m->m_Props, id);
      // An owned object cannot drop its owner through its properties, so for it only deletion
      // along with the owner will do.
      bool ownedBy = false;
      {
        SqlQuery o = m_db->Query("SELECT 1 FROM objects WHERE id = ? AND owner = ? AND to_view = ?");
        o.Bind(1, static_cast<std::int64_t>(src)).Bind(2, static_cast<std::int64_t>(id)).Bind(3, kOpen);
        ownedBy = o.Step();
      }
      if (!dropped || ownedBy) Refuse(ServerException::AccessDenied, "object still referenced");
    }
  }

  ObjectID view = CurrentView();
  // An empty check-in makes no view and returns the current one, but it still releases the
  // check-outs below.
  if (!creates.empty() || !modifies.empty() || !deletes.empty()) {
    view += 1;
    std::int64_t now = Clock::Time();
    m_db->Query("INSERT INTO views(id, created, touched) VALUES(?, ?, ?)")
        .Bind(1, static_cast<std::int64_t>(view))
        .Bind(2, now)
        .Bind(3, now)
        .Run();
    // The description is stored with each change, so DeletedByOf can name who deleted an object
    // even after the change list is gone.
    auto change = [&](TypeID type, ObjectID id, Op op) {
      m_db->Query("INSERT INTO changes(view, type, id, op, by_desc) VALUES(?, ?, ?, ?, ?)")
          .Bind(1, static_cast<std::int64_t>(view))
          .Bind(2, type)
          .Bind(3, static_cast<std::int64_t>(id))
          .Bind(4, op)
          .Bind(5, cl.description)
          .Run();
    };
    // The new view is the exclusive end: with view 9 the old version is last seen in view 8. The
    // references made by the object end together with it, which keeps the two tables in step.
    auto close = [&](ObjectID id) {
      m_db->Query("UPDATE objects SET to_view = ? WHERE id = ? AND to_view = ?")
          .Bind(1, static_cast<std::int64_t>(view))
          .Bind(2, static_cast<std::int64_t>(id))
          .Bind(3, kOpen)
          .Run();
      m_db->Query("UPDATE refs SET to_view = ? WHERE src_id = ? AND to_view = ?")
          .Bind(1, static_cast<std::int64_t>(view))
          .Bind(2, static_cast<std::int64_t>(id))
          .Bind(3, kOpen)
          .Run();
    };
    auto insert = [&](TypeID type, ObjectID id, std::int64_t ext, ObjectID owner, const PropertyBag& props) {
      m_db->Query("INSERT INTO objects(type, id, ext_id, owner, from_view, to_view, bag) VALUES(?,?,?,?,?,?,?)")
          .Bind(1, type)
          .Bind(2, static_cast<std::int64_t>(id))
          .Bind(3, ext)
          .Bind(4, static_cast<std::int64_t>(owner))
          .Bind(5, static_cast<std::int64_t>(view))
          .Bind(6, kOpen)
          .BindBlob(7, props.Encode())
          .Run();
      WriteRefs(type, id, owner, props, view);
    };
    for (const ObjectDelete& d : deletes) {
      close(d.m_ID);
      change(d.m_Type, d.m_ID, kDeleted);
    }
    for (const ObjectModify& m : modifies) {
      // A client cannot change the external id or owner, so both are copied from the old version.
      // They must be read before `close`, after which no row of this object is open.
      SqlQuery q = m_db->Query("SELECT ext_id, owner FROM objects WHERE id = ? AND type = ? AND to_view = ?");
      q.Bind(1, static_cast<std::int64_t>(m.m_ID)).Bind(2, m.m_Type).Bind(3, kOpen);
      if (!q.Step()) Refuse(ServerException::InternalError, "changed object is gone");
      std::int64_t ext = q.Int(0);
      ObjectID owner = static_cast<ObjectID>(q.Int(1));
      // Closing has to come before inserting: it matches open rows by id and would otherwise end
      // the new version as well.
      close(m.m_ID);
      insert(m.m_Type, m.m_ID, ext, owner, m.m_Props);
      change(m.m_Type, m.m_ID, kEdited);
    }
    for (const ObjectCreate& c : creates) {
      insert(c.m_Type, c.m_ID, c.m_ExtID, c.m_Owner, c.m_Props);
      change(c.m_Type, c.m_ID, kAdded);
    }
  }
  // Unused reservations and reference check-outs go too. The change list itself stays usable: it
  // moves to the new view with its checkpoint back at 0, so the client can go on without
  // allocating another.
  m_db->Query("DELETE FROM checkouts WHERE changelist = ?").Bind(1, static_cast<std::int64_t>(changelist)).Run();
  m_db->Query("UPDATE changelists SET view = ?, checkpoint = 0, touched = ? WHERE id = ?")
      .Bind(1, static_cast<std::int64_t>(view))
      .Bind(2, static_cast<std::int64_t>(Clock::Time()))
      .Bind(3, static_cast<std::int64_t>(changelist))
      .Run();
  tx.Commit();
  DIAG_LOG(m_logger, diag::LV_DEBUG,
           "check-in of \"" << cl.description << "\": view " << view << ", " << creates.size() << " created, "
                            << modifies.size() << " changed, " << deletes.size() << " deleted");
  return view;
}

// --- change feed ---

void SqlDatastore::GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // `start` is the last change already seen and is left out: 17 gives changes from 18 on. Within
  // one check-in the order is deletes, edits, then adds, as Checkin wrote them.
  SqlQuery q = m_db->Query("SELECT change_id, view, type, id, op FROM changes WHERE change_id > ? ORDER BY change_id");
  q.Bind(1, static_cast<std::int64_t>(start));
  while (q.Step()) out.push_back(ChangeBag(q.Int(0), q.Int(1), q.Int(2), q.Int(3), q.Int(4)));
}

// Keeps the client's views and change lists from expiring and brings it the news in one call. A
// view or change list that is already gone is thrown as an error; entries touched before it remain
// touched, since there is no transaction around the loop.
void SqlDatastore::ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views,
                              const UnitSet& changelists, PropertyBagList& out) {
  Lock lock(m_mutex);
  std::string session = CheckToken(token);
  std::int64_t now = Clock::Time();
  for (std::uint32_t v : views) {
    RequireView(v);
    m_db->Query("UPDATE views SET touched = ? WHERE id = ?").Bind(1, now).Bind(2, static_cast<std::int64_t>(v)).Run();
  }
  for (std::uint32_t c : changelists) {
    LoadChangelist(session, c);
    m_db->Query("UPDATE changelists SET touched = ? WHERE id = ?")
        .Bind(1, now)
        .Bind(2, static_cast<std::int64_t>(c))
        .Run();
  }
  GetChangesSince(token, start, out);
}

void SqlDatastore::CleanupStaleData(const KxTimePeriod& changelistGrace, const KxTimePeriod& viewGrace,
                                    const KxTimePeriod& auditGrace) {
  Lock lock(m_mutex);
  std::int64_t now = Clock::Time();
  SqlTransaction tx(*m_db);
  // Clock::Time counts seconds, so the period is converted, and the division cuts off fractions:
  // 1500 ms gives 1 second.
  std::int64_t clLimit = now - changelistGrace.MilliSeconds() / 1000;
  // As in Logoff, the check-outs are found through the changelists rows and must be deleted before
  // them.
  m_db->Query("DELETE FROM checkouts WHERE changelist IN (SELECT id FROM changelists WHERE touched < ?)")
      .Bind(1, clLimit)
      .Run();
  m_db->Query("DELETE FROM changelists WHERE touched < ?").Bind(1, clLimit).Run();
  ObjectID current = CurrentView();
  // Runs after stale change lists are gone, so only the surviving ones protect their view. The
  // newest view stays however old it is; CurrentView and the numbering of new views depend on it.
  m_db->Query("DELETE FROM views WHERE id <> ? AND touched < ? AND id NOT IN (SELECT view FROM changelists)")
      .Bind(1, static_cast<std::int64_t>(current))
      .Bind(2, now - viewGrace.MilliSeconds() / 1000)
      .Run();
  // Versions no remaining view can see go too.
  SqlQuery q = m_db->Query("SELECT MIN(id) FROM views");
  q.Step();
  // A version goes once its range has ended at or before the oldest view left. With views 5 and 9
  // remaining, 2..5 is deleted and 3..6 stays because view 5 still sees it. 6..8 stays as well,
  // until the oldest view reaches 8. Open versions end at kOpen and are not touched.
  std::int64_t oldest = q.Int(0);
  m_db->Query("DELETE FROM objects WHERE to_view <= ?").Bind(1, oldest).Run();
  m_db->Query("DELETE FROM refs WHERE to_view <= ?").Bind(1, oldest).Run();
  // An expiry of 0 means the id does not time out, so it is left out.
  m_db->Query("DELETE FROM txids WHERE expires <> 0 AND expires <= ?").Bind(1, now).Run();
  m_db->Query("DELETE FROM audit WHERE at < ?").Bind(1, now - auditGrace.MilliSeconds() / 1000).Run();
  tx.Commit();
}

// --- access lists, audit, aliases ---

void SqlDatastore::GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query("SELECT entry FROM acl WHERE object = ? ORDER BY " + m_db->InsertionOrder());
  q.Bind(1, static_cast<std::int64_t>(object));
  while (q.Step()) out.push_back(PropertyBag::Decode(q.Blob(0)));
}

void SqlDatastore::SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlTransaction tx(*m_db);
  // Replaces the whole list, so an empty `entries` clears it. The transaction keeps the old list
  // if an insert fails.
  m_db->Query("DELETE FROM acl WHERE object = ?").Bind(1, static_cast<std::int64_t>(object)).Run();
  for (const PropertyBag& e : entries) {
    m_db->Query("INSERT INTO acl(object, entry) VALUES(?, ?)")
        .Bind(1, static_cast<std::int64_t>(object))
        .BindBlob(2, e.Encode())
        .Run();
  }
  tx.Commit();
}

void SqlDatastore::UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                                const PropertyBagList& remove) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlTransaction tx(*m_db);
  // Removal comes first, so an entry in both lists is present afterwards. Entries are matched by
  // their encoded bytes, and all equal rows of the object go at once.
  for (const PropertyBag& e : remove) {
    m_db->Query("DELETE FROM acl WHERE object = ? AND entry = ?")
        .Bind(1, static_cast<std::int64_t>(object))
        .BindBlob(2, e.Encode())
        .Run();
  }
  for (const PropertyBag& e : add) {
    m_db->Query("INSERT INTO acl(object, entry) VALUES(?, ?)")
        .Bind(1, static_cast<std::int64_t>(object))
        .BindBlob(2, e.Encode())
        .Run();
  }
  tx.Commit();
}

std::uint32_t SqlDatastore::GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) {
  Lock lock(m_mutex);
  CheckToken(token);
  // Both ends of the period are inclusive, as in GetAuditRecords, so the count fits the pages
  // fetched for the same times.
  SqlQuery q = m_db->Query("SELECT COUNT(*) FROM audit WHERE at >= ? AND at <= ?");
  q.Bind(1, from.Seconds()).Bind(2, to.Seconds());
  q.Step();
  return static_cast<std::uint32_t>(q.Int(0));
}

namespace {
PropertyBag AuditBag(const SqlQuery& q) {
  // The columns are id, at, bag. Id and time are set after decoding, so the stored columns win
  // over entries of those names in the record.
  PropertyBag b = PropertyBag::Decode(q.Blob(2));
  b.Set("AuditID", Any::FromUnit(static_cast<std::uint32_t>(q.Int(0))));
  b.Set("Time", Any::FromTime(SysTime(q.Int(1), 0)));
  return b;
}
}  // namespace

void SqlDatastore::GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to,
                                   std::uint32_t page, std::uint32_t size, PropertyBagList& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query("SELECT id, at, bag FROM audit WHERE at >= ? AND at <= ? ORDER BY id LIMIT ? OFFSET ?");
  // Pages count from 0: page 2 of size 50 skips 100 records. The page is widened to 64 bits before
  // the multiplication, which could overflow in 32.
  q.Bind(1, from.Seconds())
      .Bind(2, to.Seconds())
      .Bind(3, static_cast<std::int64_t>(size))
      .Bind(4, static_cast<std::int64_t>(page) * size);
  while (q.Step()) out.push_back(AuditBag(q));
}

void SqlDatastore::AddAuditRecord(const AuthToken& token, const PropertyBag& record) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The time column is taken from the clock of this process, not from the record.
  m_db->Query("INSERT INTO audit(at, bag) VALUES(?, ?)")
      .Bind(1, static_cast<std::int64_t>(Clock::Time()))
      .BindBlob(2, record.Encode())
      .Run();
}

std::uint32_t SqlDatastore::GetLastAuditId(const AuthToken& token) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query("SELECT COALESCE(MAX(id), 0) FROM audit");
  q.Step();
  return static_cast<std::uint32_t>(q.Int(0));
}

void SqlDatastore::GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                                       std::uint32_t maxRecords, PropertyBagList& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // `startId` is inclusive, unlike the start of GetChangesSince, so a caller reading on passes the
  // last id it has plus one. `maxRecords` limits the answer after both filters.
  SqlQuery q = m_db->Query("SELECT id, at, bag FROM audit WHERE id >= ? AND at >= ? ORDER BY id LIMIT ?");
  q.Bind(1, static_cast<std::int64_t>(startId))
      .Bind(2, startDate.Seconds())
      .Bind(3, static_cast<std::int64_t>(maxRecords));
  while (q.Step()) out.push_back(AuditBag(q));
}

void SqlDatastore::CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The alias is the first 32 characters of the digest of a freshly generated token. It is the
  // table's primary key, so a repeated one would make the insert fail, not replace the earlier
  // value.
  std::string alias = AuthToken::Generate(16).Digest().substr(0, 32);
  m_db->Query("INSERT INTO alias(alias, value) VALUES(?, ?)").Bind(1, alias).Bind(2, value).Run();
  out.Set(BagKeys::kAlias, Any::FromText(alias));
}

void SqlDatastore::GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query("SELECT value FROM alias WHERE alias = ?");
  q.Bind(1, alias);
  // An unknown alias is no error: `out` simply gets no value.
  if (q.Step()) out.Set(BagKeys::kValue, Any::FromText(q.Text(0)));
}

// --- level 5 ---

void SqlDatastore::IsReadOnly(const AuthToken& token, PropertyBag& out) {
  // The answer is a constant, yet the token is still checked, so a caller without a session gets
  // the same refusal as elsewhere.
  Lock lock(m_mutex);
  CheckToken(token);
  out.Set(BagKeys::kReadOnly, Any::FromBool(false));
}

void SqlDatastore::IsStandalone(const AuthToken& token, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  out.Set(BagKeys::kStandalone, Any::FromBool(true));
}

// Leaves the bag untouched, as GetReplicationLagTimes does too; the call only confirms the
// session.
void SqlDatastore::GetClusterNodes(const AuthToken& token, PropertyBag&) {
  Lock lock(m_mutex);
  CheckToken(token);
}

void SqlDatastore::GetReplicationLagTimes(const AuthToken& token, PropertyBag&) {
  Lock lock(m_mutex);
  CheckToken(token);
}

void SqlDatastore::GetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The row is seeded with 0 in CreateSchema, so time 0 is the answer until SetAPICommitTime has
  // run.
  SqlQuery q = m_db->Query("SELECT value FROM meta WHERE key = 'api_commit'");
  q.Step();
  out.Set(BagKeys::kAPICommitTime, Any::FromTime(SysTime(q.Int(0), 0)));
}

void SqlDatastore::SetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // Read once, so the time returned is exactly the one stored.
  std::int64_t now = Clock::Time();
  m_db->Query("UPDATE meta SET value = ? WHERE key = 'api_commit'").Bind(1, now).Run();
  out.Set(BagKeys::kAPICommitTime, Any::FromTime(SysTime(now, 0)));
}

void SqlDatastore::GetTransactionID(const AuthToken& token, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  SqlQuery q = m_db->Query("SELECT id FROM txids WHERE expires = 0 OR expires > ?");
  q.Bind(1, static_cast<std::int64_t>(Clock::Time()));
  // An expired id is treated as absent, and the answer is then an empty text.
  out.Set(BagKeys::kTransactionID, Any::FromText(q.Step() ? q.Text(0) : std::string()));
}

void SqlDatastore::RegisterTransactionID(const AuthToken& token, const utf8_string& id,
                                         std::uint32_t timeoutSeconds, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // Blanks are refused because the answer below may join two ids with one.
  if (id.empty() || id.find(' ') != std::string::npos) {
    Refuse(ServerException::AccessDenied, "a transaction id is a non-empty text without blanks");
  }
  std::int64_t now = Clock::Time();
  SqlTransaction tx(*m_db);
  std::string held;
  std::int64_t expires = 0;
  {
    // At most one id is held, as a registration empties the table before inserting. The block ends
    // the query before the table is changed.
    SqlQuery q = m_db->Query("SELECT id, expires FROM txids");
    if (q.Step()) {
      held = q.Text(0);
      expires = q.Int(1);
    }
  }
  std::string answer;
  std::int64_t newExpiry = timeoutSeconds == 0 ? 0 : now + timeoutSeconds;
  // Say A is held until 100. Registering B at 50 changes nothing and answers "A"; at 120 it
  // replaces A and answers "B A". Registering A again renews its expiry and answers "A". An expiry
  // of 0 keeps A until it is cleared or registered anew with a timeout.
  if (!held.empty() && held != id && (expires == 0 || expires > now)) {
    answer = held;  // one at a time: the other id stays
  } else {
    m_db->Query("DELETE FROM txids").Run();
    m_db->Query("INSERT INTO txids(id, expires) VALUES(?, ?)").Bind(1, id).Bind(2, newExpiry).Run();
    answer = id;
    if (!held.empty() && held != id) answer += " " + held;  // the expired one was released
  }
  tx.Commit();
  out.Set(BagKeys::kTransactionID, Any::FromText(answer));
}

void SqlDatastore::ClearTransactionID(const AuthToken& token, const utf8_string& id, PropertyBag& out) {
  Lock lock(m_mutex);
  CheckToken(token);
  // The held id goes whether or not it has expired: its owner's transaction
  // times out with it, and its clean-up must still succeed.
  std::string held;
  std::int64_t expires = 0;
  {
    SqlQuery q = m_db->Query("SELECT id, expires FROM txids");
    if (q.Step()) {
      held = q.Text(0);
      expires = q.Int(1);
    }
  }
  // The answer tells the caller what happened: its own id means it was removed, another id names
  // the live holder that stays, and an empty text means nothing live is held. An expired id of
  // someone else is not named, but its row is left in the table.
  if (!held.empty() && held == id) {
    m_db->Query("DELETE FROM txids WHERE id = ?").Bind(1, id).Run();
  } else if (expires != 0 && expires <= static_cast<std::int64_t>(Clock::Time())) {
    held.clear();  // only a live id is named
  }
  out.Set(BagKeys::kTransactionID, Any::FromText(held));
}

utf8_string SqlDatastore::GetURL() {
  Lock lock(m_mutex);
  return m_db->Url();
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
