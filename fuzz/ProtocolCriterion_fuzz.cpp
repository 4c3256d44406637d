// Protocol-criterion text: parse in either signature mode (the first byte
// chooses), then every signature's bytes; in the compatibility mode the
// written text must read back and write the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Criterion.h"

namespace pp = kstr::PolicyBroker::ProtocolParser;

namespace {

class Client : public pp::ParsingClient {
 public:
  explicit Client(bool compat) : m_compat(compat) {}
  void OnWarning(const pp::ParsingException&) const override {}
  bool PreParserCompatibility() const override { return m_compat; }

 private:
  bool m_compat;
};

void TouchSignatures(const pp::Criterion& c) {
  for (const auto& line : c.GetPatterns()) {
    for (const auto& group : *line) {
      for (const auto& pattern : *group) {
        for (const pp::Signature& s : *pattern) {
          try {
            (void)s.Unescape();
          } catch (const std::invalid_argument&) {
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool compat = (data[0] & 1) != 0;
  const std::vector<unsigned char> text(data + 1, data + size);
  const Client client(compat);
  kstr::refcnt_ptr<pp::Criterion> c;
  try {
    c = pp::Parse(text, client, false);
  } catch (const pp::ParsingException&) {
    return 0;
  }
  TouchSignatures(*c);
  std::vector<unsigned char> first;
  pp::Save(*c, first);
  if (!compat) return 0;
  const Client again(true);
  kstr::refcnt_ptr<pp::Criterion> back = pp::Parse(first, again, false);  // must not throw
  std::vector<unsigned char> second;
  pp::Save(*back, second);
  if (first != second) std::abort();
  return 0;
}
