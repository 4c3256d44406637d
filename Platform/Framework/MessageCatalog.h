#ifndef KSTR_FRAMEWORK_MESSAGECATALOG_H
#define KSTR_FRAMEWORK_MESSAGECATALOG_H

#include <map>
#include <string>
#include <utility>

namespace kstr {
namespace framework {

// Messages by section id and message id, read from our XML form:
//
//   <catalog>
//     <section id="Service">
//       <message id="PortInUse">text</message>
//     </section>
//   </catalog>
//
// Immutable after parsing; safe to read from any thread.
class MessageCatalog {
 public:
  // Throws std::runtime_error naming the line for malformed XML, an element
  // out of place, a missing id or an id used twice in one section.
  static MessageCatalog Parse(const std::string& xml);

  // The message, or null when the catalog has none under those ids.
  const std::string* Lookup(const std::string& section, const std::string& id) const;
  std::size_t Size() const { return m_messages.size(); }

 private:
  friend class CatalogParser;
  std::map<std::pair<std::string, std::string>, std::string> m_messages;
};

}  // namespace framework
}  // namespace kstr

#endif
