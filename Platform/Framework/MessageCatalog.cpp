/*
 * Turns catalog XML into a map from section id and message id to text, using expat's callbacks.
 * MessageCatalog::Parse gives an empty catalog to a CatalogParser, whose Run feeds expat the whole
 * document at once. Start and End move a depth state down and up, Text collects the characters,
 * and a message is stored when its element closes. Errors met in a callback are recorded and
 * thrown by Run after expat has returned.
 */
#include "MessageCatalog.h"

#include <expat.h>

#include <memory>
#include <stdexcept>

namespace kstr {
namespace framework {

class CatalogParser {
 public:
  explicit CatalogParser(MessageCatalog& out) : m_out(out) {}

  void Run(const std::string& xml) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) throw std::runtime_error("message catalog: out of memory");
    m_parser = parser.get();
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &Start, &End);
    XML_SetCharacterDataHandler(m_parser, &Text);
    if (XML_Parse(m_parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
      // A parse stopped by Fail also ends in XML_STATUS_ERROR, so the recorded text goes before
      // expat's own.
      if (!m_error.empty()) throw std::runtime_error(m_error);
      Fail(XML_ErrorString(XML_GetErrorCode(m_parser)));
      throw std::runtime_error(m_error);
    }
  }

 private:
  // End steps back by subtracting one, so each value must directly follow that of its parent
  // element.
  enum Depth { Outside, InCatalog, InSection, InMessage };

  // Records the error instead of throwing, since an exception must not unwind through expat's C
  // code. Only the first is kept, as expat may still deliver some callbacks after XML_StopParser.
  void Fail(const std::string& what) {
    if (m_error.empty()) {
      m_error = "message catalog line " + std::to_string(XML_GetCurrentLineNumber(m_parser)) + ": " + what;
    }
    XML_StopParser(m_parser, XML_FALSE);
  }

  // Names and values alternate in attrs up to a null, hence the step of two. A missing id and an
  // empty one look the same to Start, which refuses both.
  static std::string IdOf(const XML_Char** attrs) {
    for (int i = 0; attrs[i]; i += 2) {
      if (std::string(attrs[i]) == "id") return attrs[i + 1];
    }
    return {};
  }

  static void Start(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* p = static_cast<CatalogParser*>(self);
    const std::string element(name);
    if (p->m_depth == Outside && element == "catalog") {
      p->m_depth = InCatalog;
    } else if (p->m_depth == InCatalog && element == "section") {
      p->m_section = IdOf(attrs);
      if (p->m_section.empty()) return p->Fail("section without id");
      p->m_depth = InSection;
    } else if (p->m_depth == InSection && element == "message") {
      p->m_id = IdOf(attrs);
      if (p->m_id.empty()) return p->Fail("message without id");
      p->m_text.clear();
      p->m_depth = InMessage;
    } else {
      p->Fail("unexpected element <" + element + ">");
    }
  }

  static void End(void* self, const XML_Char*) {
    auto* p = static_cast<CatalogParser*>(self);
    if (p->m_depth == InMessage) {
      if (!p->m_out.m_messages.emplace(std::make_pair(p->m_section, p->m_id), p->m_text).second) {
        return p->Fail("message " + p->m_id + " twice in section " + p->m_section);
      }
    }
    p->m_depth = static_cast<Depth>(p->m_depth - 1);
  }

  static void Text(void* self, const XML_Char* s, int len) {
    auto* p = static_cast<CatalogParser*>(self);
    // One message's text may arrive in several pieces, so it is appended; text outside messages is
    // dropped.
    if (p->m_depth == InMessage) p->m_text.append(s, static_cast<std::size_t>(len));
  }

  MessageCatalog& m_out;
  XML_Parser m_parser = nullptr;
  Depth m_depth = Outside;
  std::string m_section, m_id, m_text, m_error;
};

MessageCatalog MessageCatalog::Parse(const std::string& xml) {
  MessageCatalog catalog;
  CatalogParser(catalog).Run(xml);
  return catalog;
}

const std::string* MessageCatalog::Lookup(const std::string& section, const std::string& id) const {
  auto it = m_messages.find({section, id});
  return it == m_messages.end() ? nullptr : &it->second;
}

}  // namespace framework
}  // namespace kstr
