/*
 * Builds the text of a WrongType from its two kind numbers, held kind first.
 */
#include "AnyWrongType.h"

#include <string>

namespace kstr {
namespace AnyImpl {

std::string WrongType::DoGetDescription() const {
  return "WrongType: value of kind " + std::to_string(m_TypePresent) + " read as kind " +
         std::to_string(m_TypeAskedFor);
}

}  // namespace AnyImpl
}  // namespace kstr
