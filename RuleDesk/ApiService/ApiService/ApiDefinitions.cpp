/*
 * Gives the header's extern constants and ApiException's destructor their single definition.
 */
#include "ApiDefinitions.h"

#include <string>

namespace ApiDefinitions {

const std::string OWNER_API = "API";
const std::string OWNER_ZR = "Valdermoor";
// Each new Category starts with a copy as m_lang.
const std::string DEFAULT_LANG = "en-US";

ApiException::~ApiException() = default;

}  // namespace ApiDefinitions
