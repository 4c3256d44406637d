#ifndef KSTR_POLICYBROKER_SAVEROBJECTSIMPL_H
#define KSTR_POLICYBROKER_SAVEROBJECTSIMPL_H

// Library-internal: the role and set members that the database saver
// writes, for the role and set facades.

#include <cstdint>
#include <string>
#include <vector>

#include "Collection.h"
#include "ICatToRC.h"
#include "ICategoryDisposition.h"
#include "ICategoryNotification.h"
#include "IFileType.h"
#include "ILoggingDisposition.h"
#include "IProtocolSet.h"
#include "ObjectNode.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

CollectionPtr<ICategoryDisposition> RoleCategoryDispositions(const ObjectNode& role);
CollectionPtr<ICategoryNotification> RoleCategoryNotifications(const ObjectNode& role);
refcnt_ptr<ICategoryDisposition> AddRoleCategoryDisposition(ObjectNode& role, const LocString& name,
                                                            CategoryDisposition::Action action, bool blockKeywords,
                                                            const BandwidthOptimization& bandwidth);
CollectionPtr<IFileType> RoleFileTypes(const ObjectNode& role);
refcnt_ptr<IFileType> AddRoleFileType(ObjectNode& role, const LocString& name, std::int32_t id,
                                      const std::vector<std::string>& extensions);
void RemoveRoleCatToRC(IRole& role, const ICatToRC& link);
CollectionPtr<ILoggingDisposition> AllLoggingDispositions(const ObjectNode& any);

// The own entries of a category set or template; assigning and removing
// check it out.
CategoryMap OwnCategoryEntries(const ObjectNode& owner);
void AssignCategoryEntry(IVersionedObject& owner, const ICategory& category, const ICategoryDisposition& d);
void RemoveCategoryEntry(IVersionedObject& owner, const ICategory& category);
ProtocolMap OwnProtocolEntries(const ObjectNode& owner);
void AssignProtocolEntry(IVersionedObject& owner, const IProtocol& protocol, const IProtocolDisposition& d);
void RemoveProtocolEntry(IVersionedObject& owner, const IProtocol& protocol);

// Protocol objects of a role (ProtocolObjectsImpl.cpp).
CollectionPtr<IProtocolDisposition> RoleProtocolDispositions(const ObjectNode& role);
refcnt_ptr<IProtocolDisposition> AddRoleProtocolDisposition(ObjectNode& role, const LocString& name,
                                                            ProtocolDisposition::Action action, bool log,
                                                            const BandwidthOptimization& bandwidth);
refcnt_ptr<IProtocolGroup> AddRoleProtocolGroup(ObjectNode& role, const LocString& name, std::int32_t number);
refcnt_ptr<IProtocol> AddRoleProtocol(ObjectNode& role, const IProtocolGroup* group, const LocString& name,
                                      std::int32_t number);
// Sets (or unsets) the role's own link for the pair, adding one when none.
void SetRoleCatToRC(IRole& role, const ICategory& category, const IRiskClass& riskClass, bool set);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
