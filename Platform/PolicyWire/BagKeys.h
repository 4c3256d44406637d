#ifndef KSTR_POLICYDB_BAGKEYS_H
#define KSTR_POLICYDB_BAGKEYS_H

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Names of the store's own entries in the bags it answers. Object records
// carry their identity under '$' names; object properties never start
// with '$'.
namespace BagKeys {
constexpr const char* kObjectID = "$id";
constexpr const char* kTypeID = "$type";
constexpr const char* kOwner = "$owner";
constexpr const char* kExtID = "$ext";
constexpr const char* kFromView = "$view";

constexpr const char* kChangeID = "ChangeID";
constexpr const char* kViewID = "ViewID";
constexpr const char* kChangeType = "TypeID";
constexpr const char* kChangeObject = "ObjectID";
constexpr const char* kOp = "Op";  // 1 added, 2 edited, 3 deleted
constexpr const char* kChangelistID = "ChangelistID";
constexpr const char* kLastChangeID = "LastChangeID";
constexpr const char* kUserName = "UserName";
constexpr const char* kTransactionID = "TransactionID";
constexpr const char* kReadOnly = "ReadOnly";
constexpr const char* kStandalone = "Standalone";
constexpr const char* kAPICommitTime = "APICommitTime";
constexpr const char* kAlias = "Alias";
constexpr const char* kValue = "Value";
}  // namespace BagKeys

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
