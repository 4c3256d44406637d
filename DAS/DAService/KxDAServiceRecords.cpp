// The items of the directory agent's remote records.

#include "KxDAServiceBase.h"

namespace kxdaservicerecords {

// Smallest encoded sizes, for checking counts before anything is allocated.
constexpr size_t kMinWString = 4;
// 27 bytes, the size of a context whose three strings are empty: each string still has its 4-byte
// length, the scopes and the level take 4 each, and the three flags take 1 each. It must follow
// any change to the fields written for DAServiceContext.
constexpr size_t kMinContext = 4 + 4 + 4 + 1 + 4 + 1 + 1 + 4 + 4;
constexpr size_t kMinDependency = 4;

// Reads the signed 32-bit wire form and casts it without a range check, so an unlisted value such
// as 99 reaches the caller as 99.
template <class E>
void ReadEnum(KxCommStream& s, E& v) {
  int32_t raw = 0;
  s >> raw;
  v = static_cast<E>(raw);
}

}  // namespace kxdaservicerecords

namespace dsr = kxdaservicerecords;

// The order of the fields is the wire format: this operator, its reader and GetSize must change
// together. The password goes out in its stored form, never deciphered here.
KxCommStream& operator<<(KxCommStream& s, const DAServiceConnect& v) {
  return s << v.hostname << v.port << v.user << v.pass.GetEncryptedPassword();
}

KxCommStream& operator>>(KxCommStream& s, DAServiceConnect& v) {
  KxWString stored;
  s >> v.hostname >> v.port >> v.user >> stored;
  // The flag true says that the text is already enciphered; with false it would be taken as plain
  // text and enciphered a second time.
  v.pass.SetPassword(stored, true);
  return s;
}

// The 2 is the port; each string counts its own length prefix.
uint32_t GetSize(const DAServiceConnect& v) {
  return KxCommStream::GetSize(v.hostname) + 2 + KxCommStream::GetSize(v.user) +
         KxCommStream::GetSize(v.pass.GetEncryptedPassword());
}

KxCommStream& operator<<(KxCommStream& s, const DAServiceContext& v) {
  return s << v.context << static_cast<int32_t>(v.userScope) << static_cast<int32_t>(v.groupScope) << v.exclude
           << v.level << v.includeGroupUsers << v.useCustomFilters << v.userFilter << v.groupFilter;
}

KxCommStream& operator>>(KxCommStream& s, DAServiceContext& v) {
  s >> v.context;
  dsr::ReadEnum(s, v.userScope);
  dsr::ReadEnum(s, v.groupScope);
  return s >> v.exclude >> v.level >> v.includeGroupUsers >> v.useCustomFilters >> v.userFilter >> v.groupFilter;
}

uint32_t GetSize(const DAServiceContext& v) {
  return KxCommStream::GetSize(v.context) + 4 + 4 + 1 + 4 + 1 + 1 + KxCommStream::GetSize(v.userFilter) +
         KxCommStream::GetSize(v.groupFilter);
}

KxCommStream& operator<<(KxCommStream& s, const DASStatusData& v) {
  s << static_cast<int32_t>(v.lastStatus) << static_cast<int32_t>(v.lastSSStatus)
    << static_cast<int32_t>(v.lastDSStatus);
  return s << v.lastSSSyncTime << v.lastDSSyncTime << v.nextUpdateTime << v.lastError << v.groupsProcessed
           << v.groupsAdded << v.groupsDeleted << v.groupsModified << v.groupsFiltered << v.usersProcessed
           << v.usersAdded << v.usersDeleted << v.usersModified << v.usersFiltered << v.usersFilteredNoEmail
           << v.usersFilteredBadEmail;
}

KxCommStream& operator>>(KxCommStream& s, DASStatusData& v) {
  dsr::ReadEnum(s, v.lastStatus);
  dsr::ReadEnum(s, v.lastSSStatus);
  dsr::ReadEnum(s, v.lastDSStatus);
  return s >> v.lastSSSyncTime >> v.lastDSSyncTime >> v.nextUpdateTime >> v.lastError >> v.groupsProcessed >>
         v.groupsAdded >> v.groupsDeleted >> v.groupsModified >> v.groupsFiltered >> v.usersProcessed >>
         v.usersAdded >> v.usersDeleted >> v.usersModified >> v.usersFiltered >> v.usersFilteredNoEmail >>
         v.usersFilteredBadEmail;
}

// Constant, as the record has no strings: 3 enumerations and 16 counters or times of 4 bytes give
// 76.
uint32_t GetSize(const DASStatusData&) { return 3 * 4 + 16 * 4; }

KxCommStream& operator<<(KxCommStream& s, const StringList_wt& v) {
  s << static_cast<uint32_t>(v.size());
  for (const KxWString& e : v) s << e;
  return s;
}

KxCommStream& operator>>(KxCommStream& s, StringList_wt& v) {
  // ReadCount throws ERR_COMMF_INVALID_MESSAGE when that many elements of the minimum size cannot
  // fit in the bytes left, so the resize below is bounded by the message's own length.
  const uint32_t count = s.ReadCount(dsr::kMinWString);
  v.resize(count);
  for (KxWString& e : v) s >> e;
  return s;
}

uint32_t GetSize(const StringList_wt& v) {
  uint32_t size = 4;
  for (const KxWString& e : v) size += KxCommStream::GetSize(e);
  return size;
}

KxCommStream& operator<<(KxCommStream& s, const DASContextList_wt& v) {
  s << static_cast<uint32_t>(v.size());
  for (const DAServiceContext& e : v) s << e;
  return s;
}

// Old elements are overwritten field by field, since the reader of a context sets each of its
// fields.
KxCommStream& operator>>(KxCommStream& s, DASContextList_wt& v) {
  const uint32_t count = s.ReadCount(dsr::kMinContext);
  v.resize(count);
  for (DAServiceContext& e : v) s >> e;
  return s;
}

uint32_t GetSize(const DASContextList_wt& v) {
  uint32_t size = 4;
  for (const DAServiceContext& e : v) size += GetSize(e);
  return size;
}

KxCommStream& operator<<(KxCommStream& s, const DASContextDependencyList_wt& v) {
  s << static_cast<uint32_t>(v.size());
  for (DASContextDependency e : v) s << static_cast<int32_t>(e);
  return s;
}

KxCommStream& operator>>(KxCommStream& s, DASContextDependencyList_wt& v) {
  const uint32_t count = s.ReadCount(dsr::kMinDependency);
  // The fill value is only a placeholder; the loop overwrites each element.
  v.assign(count, DAS_CD_NO_DEPENDENCY);
  for (DASContextDependency& e : v) dsr::ReadEnum(s, e);
  return s;
}

// The count and 4 bytes for each element: two dependencies take 12 bytes.
uint32_t GetSize(const DASContextDependencyList_wt& v) { return 4 + 4 * static_cast<uint32_t>(v.size()); }
