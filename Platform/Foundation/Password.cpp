/*
 * Keeps a password XORed with a random pad, both in one block: text in the first half, pad in the
 * second. Appending and copying go through Reserve, which supplies the pad bytes, and blocks are
 * erased before they are released. Readers combine operator[] with Xor::Stamp to recover one
 * character at a time.
 */
#include "Password.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "BasicException.h"
#include "SecretsEqual.h"
#include "SecureEraseMemory.h"
#include "SystemRandom.h"

namespace kstr {

namespace {

void FillRandom(unsigned char* p, std::size_t n) { FillSystemRandom(p, n); }

}  // namespace

char Password::Xor::Stamp(char stored, std::size_t position) const {
  if (m_owner == nullptr || position >= m_owner->m_size) {
    throw std::out_of_range("Password::Xor::Stamp: position past the end");
  }
  return static_cast<char>(static_cast<unsigned char>(stored) ^
                           m_owner->m_block[m_owner->m_capacity + position]);
}

// Stamp finds the pad through this pointer. Assignment doesn't copy m_xor, so every password keeps
// pointing to itself.
Password::Password() { m_xor.m_owner = this; }

Password::Password(const Password& other) : Password() { *this = other; }

Password& Password::operator=(const Password& other) {
  if (this == &other) return *this;
  // Dropping the old block sets the capacity to 0, so Reserve draws a fresh pad for any non-empty
  // source.
  Wipe();
  Reserve(other.m_size);
  // Re-mask every character under this object's own pad.
  for (std::size_t i = 0; i < other.m_size; ++i) {
    m_block[i] = static_cast<unsigned char>(other.PlainAt(i) ^ m_block[m_capacity + i]);
  }
  m_size = other.m_size;
  return *this;
}

Password::~Password() { Wipe(); }

void Password::Wipe() {
  // Must come before the resets below, since the length is taken from m_capacity and the pointer
  // from m_block.
  if (m_block) SecureEraseMemory(m_block.get(), 2 * m_capacity);
  m_block.reset();
  m_size = 0;
  m_capacity = 0;
}

// Grows to at least `capacity`; the old block is wiped before it is freed.
void Password::Reserve(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  // Doubling keeps repeated appends cheap: capacities run 16, 32, 64, so the 17th and 33rd
  // characters cause a move.
  const std::size_t newCapacity = std::max<std::size_t>({capacity, 2 * m_capacity, 16});
  auto block = std::make_unique<unsigned char[]>(2 * newCapacity);
  // Runs before any member changes, so an exception here leaves the password as it was.
  FillRandom(block.get() + newCapacity, newCapacity);
  for (std::size_t i = 0; i < m_size; ++i) {
    block[i] = m_block[i];
    // The pad moves along with the text, so characters already stored keep their masked value;
    // only positions from m_size on use the new random bytes.
    block[newCapacity + i] = m_block[m_capacity + i];
  }
  if (m_block) SecureEraseMemory(m_block.get(), 2 * m_capacity);
  m_block = std::move(block);
  m_capacity = newCapacity;
}

void Password::append(char plain) {
  // May replace the block and change m_capacity, so it has to precede the indexing below.
  Reserve(m_size + 1);
  m_block[m_size] = static_cast<unsigned char>(static_cast<unsigned char>(plain) ^ m_block[m_capacity + m_size]);
  ++m_size;
}

char Password::operator[](std::size_t position) const {
  if (position >= m_size) throw std::out_of_range("Password: position past the end");
  return static_cast<char>(m_block[position]);
}

unsigned char Password::PlainAt(std::size_t position) const {
  return static_cast<unsigned char>(m_block[position] ^ m_block[m_capacity + position]);
}

bool Password::operator==(const Password& other) const {
  if (m_size != other.m_size) return false;
  // The two differ where their masked bytes, each unmasked by the other's
  // mask too, differ: no plain copy of either is made.
  std::vector<unsigned char> mine(m_size), theirs(m_size);
  for (std::size_t i = 0; i < m_size; ++i) {
    // Removing this pad and adding the other's gives this plain character under the other's mask,
    // directly comparable with the other's stored byte.
    mine[i] = static_cast<unsigned char>(m_block[i] ^ m_block[m_capacity + i] ^ other.m_block[other.m_capacity + i]);
    theirs[i] = static_cast<unsigned char>(other.m_block[i]);
  }
  return SecretsEqual(mine.data(), theirs.data(), m_size);
}

}  // namespace kstr
