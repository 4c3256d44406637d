#ifndef KSTR_PASSWORD_H
#define KSTR_PASSWORD_H

#include <cstddef>
#include <string_view>
#include <vector>

namespace kstr {

// A secret text. The bytes are wiped whenever the buffer is released, so
// the clear text never lingers in freed memory. Never print or log one.
class Password {
 public:
  Password() = default;
  explicit Password(std::string_view clear);
  Password(const Password& o);
  Password& operator=(const Password& o);
  ~Password();

  void append(unsigned char c);
  std::size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  // The clear bytes; valid until the next change.
  const unsigned char* data() const { return m_bytes.data(); }
  void clear();

  // Constant-time comparison of the contents.
  bool operator==(const Password& o) const;
  bool operator!=(const Password& o) const { return !(*this == o); }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace kstr

#endif
