#ifndef KSTR_PASSWORD_H
#define KSTR_PASSWORD_H

#include <cstddef>
#include <memory>

namespace kstr {

// A secret held masked: each stored character is the plain character XOR a
// byte of a random pad that belongs to this object alone. The plain text is
// never kept; a caller rebuilds it one character at a time:
//
//   const Password::Xor& x = pwd.GetXor();
//   for (std::size_t i = 0; i < pwd.size(); ++i) buf[i] = x.Stamp(pwd[i], i);
//
// and wipes its buffer with SecureEraseMemory when done. Storage (masked text
// and pad) is wiped on growth and on destruction. A copy gets its own pad.
// Not thread-safe for writers; concurrent const use is fine.
class Password {
 public:
  // The unmasking operation for one password. Valid while its password lives
  // (appending does not invalidate it).
  class Xor {
   public:
    // The plain character at `position`, given the stored character there.
    // Throws std::out_of_range for a position past the end.
    char Stamp(char stored, std::size_t position) const;

   private:
    friend class Password;
    const Password* m_owner = nullptr;
  };

  Password();
  Password(const Password& other);
  Password& operator=(const Password& other);
  ~Password();

  // Appends one plain character (one byte of UTF-8 text). Throws
  // kstr::SysException when no random bytes can be had for the pad.
  void append(char plain);

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // The stored (masked) character at `position`; throws std::out_of_range.
  char operator[](std::size_t position) const;
  const Xor& GetXor() const { return m_xor; }

  // Same plain text; the comparison time does not depend on where they differ.
  bool operator==(const Password& other) const;
  bool operator!=(const Password& other) const { return !(*this == other); }

 private:
  void Reserve(std::size_t capacity);
  void Wipe();
  unsigned char PlainAt(std::size_t position) const;

  // One block: masked text in [0, capacity), pad in [capacity, 2 * capacity).
  std::unique_ptr<unsigned char[]> m_block;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
  Xor m_xor;
};

}  // namespace kstr

#endif
