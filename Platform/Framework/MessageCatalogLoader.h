#ifndef KSTR_FRAMEWORK_MESSAGECATALOGLOADER_H
#define KSTR_FRAMEWORK_MESSAGECATALOGLOADER_H

#include <string>

#include "MessageCatalog.h"

namespace kstr {
namespace framework {

// Loads catalogs named "xml:<path>[?global]". Every loaded catalog is kept
// for the life of the process, once per file (by canonical path), so the
// returned pointer never dangles. Thread-safe.
class MessageCatalogLoader {
 public:
  // Throws std::invalid_argument for another scheme or query, SysException
  // when the file cannot be read, std::runtime_error when it does not parse.
  static const MessageCatalog* Load(const std::string& name);
};

}  // namespace framework
}  // namespace kstr

#endif
