#ifndef KSTR_POLICYBROKER_MXE_IFILETYPE_H
#define KSTR_POLICYBROKER_MXE_IFILETYPE_H

#include <cstdint>
#include <string>
#include <vector>

#include "INamedObject.h"
#include "ListCollection.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A file type; its external id is the broker's file-type number.
class IFileType : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kFileTypeType;
  // The type's own extension list (UTF-8), as written by the database saver.
  virtual std::vector<std::string> GetExtensions() const = 0;
  virtual void SetExtensions(const std::vector<std::string>& extensions) = 0;
};

// One file-name extension as stored (UTF-8; may be kNullText).
class Extension {
 public:
  Extension() {}
  explicit Extension(std::string value) : m_value(std::move(value)) {}
  const std::string& GetValue() const { return m_value; }

 private:
  std::string m_value;
};

// A role's list of extensions for one file type.
class IFileExtensionSet : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kFileExtensionSetType;
  virtual refcnt_ptr<IFileType> GetFileType() const = 0;
  virtual ListCollectionPtr<Extension> GetExtensionCollection() const = 0;
  virtual void SetExtensions(const std::vector<std::string>& extensions) = 0;
};

// A new file type of `role` numbered `number` (any 32-bit number).
refcnt_ptr<IFileType> AddFileType(IRole& role, std::int32_t number, const LocString& name);
// A new extension set of `role` for `fileType` (of any role).
refcnt_ptr<IFileExtensionSet> AddFileExtensionSet(IRole& role, const IFileType& fileType,
                                                  const std::vector<std::string>& extensions);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
