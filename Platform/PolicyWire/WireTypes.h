#ifndef KSTR_POLICYDB_WIRETYPES_H
#define KSTR_POLICYDB_WIRETYPES_H

#include <cstdint>
#include <string>

namespace kstr {
namespace PolicyBroker {

using utf8_string = std::string;

namespace PolicyDB {

using ObjectID = std::uint32_t;
using TypeID = std::uint16_t;

// Adapter specification the datastore interface implements.
constexpr int SpecMinCompatible = 4;
constexpr int SpecCurrent = 5;

// Status of an external id in an AddResult.
enum ExtIDStatus : std::uint32_t { ExtIDOk = 0, ExtIDOutOfIDs = 1, ExtIDDuplicate = 2 };
// CheckOutForAdd: ask the store for the next free external id of the type.
constexpr std::uint32_t kAutoExtID = 0xFFFFFFFFu;

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
