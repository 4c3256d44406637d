// Facades of the protocol objects the database saver creates and cleans
// up: protocol dispositions and notifications, and the criteria kept in
// protocol objects.
#include <limits>
#include <utility>

#include "IProtocolCriterion.h"
#include "IProtocolNotification.h"
#include "IRole.h"
#include "KxUTF8String.h"
#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "SaverObjectsImpl.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

class ProtocolDispositionImpl : public NamedImpl<IProtocolDisposition> {
 public:
  IProtocolDispositionData GetData() const override {
    // The action is handed on as the raw unit. Absent properties read as 0 or false, so a bare
    // object still yields a complete value.
    return ProtocolDisposition(UnitProp(*this, "Action"), BoolProp(*this, "Log"),
                               BandwidthOptimization(UnitProp(*this, "BwType"), BoolProp(*this, "BwDefault"),
                                                     UnitProp(*this, "BwLimit")));
  }
};

class ProtocolNotificationImpl : public ObjectImpl<IProtocolNotification> {
 public:
  refcnt_ptr<IProtocol> GetProtocol() const override {
    IPersistentObjectPtr p = RefProp(*this, "Protocol");
    // Null when the notification holds no protocol reference, so callers must test the result.
    return p ? p->As<IProtocol>() : refcnt_ptr<IProtocol>();
  }
};

ObjectFactory::Registrar s_protoDisp(kProtocolDispositionType, &MakeFacade<ProtocolDispositionImpl>);
ObjectFactory::Registrar s_protoNote(kProtocolNotificationType, &MakeFacade<ProtocolNotificationImpl>);

// Keeps a signed number as its 16-bit two's complement pattern: -1 is stored as 65535, not as
// 4294967295. The range is -32768 to 32767; 32768 throws, since the narrowing would otherwise turn
// it into -32768.
std::uint16_t Number16(std::int32_t number) {
  if (number < std::numeric_limits<std::int16_t>::min() || number > std::numeric_limits<std::int16_t>::max()) {
    throw IllegalOperation("a protocol or group number outside 16 bits");
  }
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(number));
}

}  // namespace

// Takes a reference of its own on the protocol, which the destructor gives back, so the protocol
// outlives the criterion. A null protocol is allowed and means a free-standing criterion.
IProtocolCriterion::IProtocolCriterion(std::vector<unsigned char> bytes, IProtocol* protocol)
    : m_bytes(std::move(bytes)), m_protocol(protocol) {
  if (m_protocol) m_protocol->AddRef();
}

IProtocolCriterion::~IProtocolCriterion() {
  if (m_protocol) m_protocol->Release();
}

// Finds the entry by its bytes, as a criterion carries no index or id. Only the first match goes:
// with A, B, A in the list, deleting A leaves B, A. The criterion keeps its bytes and its protocol
// afterwards, so a second call throws unless an equal entry is still there.
void IProtocolCriterion::Delete() {
  if (!m_protocol) throw IllegalOperation("the criterion belongs to no protocol");
  ObjectNode& node = NodeOf(*m_protocol);
  std::vector<std::string> list = TextListProp(node, "Criteria");
  const std::string mine(m_bytes.begin(), m_bytes.end());
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it != mine) continue;
    list.erase(it);
    // The erase worked on a copy of the list; the protocol changes only here, when the shortened
    // list replaces the stored one.
    node.SetProp("Criteria", Any::FromTextList(std::move(list)));
    return;
  }
  throw IllegalOperation("the protocol no longer holds the criterion");
}

KxWString IProtocolCriterion::BlobToLegacy(const std::vector<unsigned char>& blob) {
  // The view carries the length, so the blob needs no terminating zero.
  return makeWideString(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// The reverse of BlobToLegacy. The blob gets just the bytes of the converted text, with no
// terminator added, which matters because Delete compares whole byte sequences.
std::vector<unsigned char> IProtocolCriterion::LegacyToBlob(const KxWString& legacy) {
  const std::string utf8 = makeString(legacy);
  return std::vector<unsigned char>(utf8.begin(), utf8.end());
}

CollectionPtr<IProtocolDisposition> RoleProtocolDispositions(const ObjectNode& role) {
  return Owned<IProtocolDisposition>(role, kProtocolDispositionType);
}

refcnt_ptr<IProtocolDisposition> AddRoleProtocolDisposition(ObjectNode& role, const LocString& name,
                                                            ProtocolDisposition::Action action, bool log,
                                                            const BandwidthOptimization& bandwidth) {
  // The property names must match the ones ProtocolDispositionImpl::GetData reads; a misspelt one
  // would silently read back as 0 or false. Filling the bag first lets the object be created with
  // its values in place.
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  props.Set("Action", Any::FromUnit(action));
  props.Set("Log", Any::FromBool(log));
  props.Set("BwType", Any::FromUnit(bandwidth.GetBlockType()));
  props.Set("BwDefault", Any::FromBool(bandwidth.GetUseDefaultBandwidth()));
  props.Set("BwLimit", Any::FromUnit(bandwidth.GetLimit()));
  return AddOwned<IProtocolDisposition>(role, 0, std::move(props));
}

refcnt_ptr<IProtocolGroup> AddRoleProtocolGroup(ObjectNode& role, const LocString& name, std::int32_t number) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  // The number is kept as a property, while the 0 below is the external id. Number16 may throw,
  // which happens before anything is added to the role.
  props.Set("GroupId", Any::FromUnit(Number16(number)));
  return AddOwned<IProtocolGroup>(role, 0, std::move(props));
}

refcnt_ptr<IProtocol> AddRoleProtocol(ObjectNode& role, const IProtocolGroup* group, const LocString& name,
                                      std::int32_t number) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  // A protocol without a group gets no "Group" property at all, rather than a reference to
  // nothing.
  if (group) props.Set("Group", RefTo(*group));
  props.Set("ProtocolId", Any::FromUnit(Number16(number)));
  return AddOwned<IProtocol>(role, 0, std::move(props));
}

refcnt_ptr<IProtocolNotification> AddProtocolNotification(IRole& role, const IProtocol* protocol) {
  // Tested before RefTo dereferences the pointer, and before any object is created.
  if (!protocol) throw IllegalOperation("a protocol notification needs a protocol");
  PolicyDB::PropertyBag props;
  props.Set("Protocol", RefTo(*protocol));
  return AddOwned<IProtocolNotification>(NodeOf(role), 0, std::move(props));
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
