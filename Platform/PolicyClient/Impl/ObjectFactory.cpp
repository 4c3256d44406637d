/*
 * Maps type numbers to the functions that make their facades. Registrars fill the table, and Make
 * falls back to a plain object for unknown types.
 */
#include "ObjectFactory.h"

#include <map>
#include <mutex>

#include "ObjectImpl.h"

namespace kstr {
namespace PolicyBroker {

namespace {
class PlainObject : public ObjectImpl<IVersionedObject> {};

std::map<std::uint16_t, ObjectFactory::Maker>& Makers() {
  // Created on first use, so registrars in other source files can run before this one's statics
  // are initialized.
  static std::map<std::uint16_t, ObjectFactory::Maker> makers;
  return makers;
}
std::mutex& MakersMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

ObjectFactory::Registrar::Registrar(std::uint16_t type, Maker maker) {
  std::lock_guard<std::mutex> lock(MakersMutex());
  Makers()[type] = maker;
}

IPersistentObjectPtr ObjectFactory::Make(std::uint16_t type, ObjectNode** node) {
  Maker maker = nullptr;
  {
    std::lock_guard<std::mutex> lock(MakersMutex());
    auto it = Makers().find(type);
    if (it != Makers().end()) maker = it->second;
  }
  // Called after the lock is released.
  return maker ? maker(node) : MakeFacade<PlainObject>(node);
}

}  // namespace PolicyBroker
}  // namespace kstr
