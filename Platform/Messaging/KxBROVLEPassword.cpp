// Blowfish is only in OpenSSL's deprecated low-level API; keep its use here.
#define OPENSSL_API_COMPAT 0x10100000L
#include "KxBROVLEPassword.h"

#include <openssl/blowfish.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "KxException.h"
#include "KxUTF8String.h"
#include "SecureEraseMemory.h"

namespace {

const char kBuiltInKey[] = "Kestrion.Brovle.Stored.Password";

std::mutex g_keyMutex;
std::string g_key;  // empty: the environment or the built-in key

// Takes the key from SetKey first, then from the environment if that is 4 to 56 bytes long, then
// the built-in one. It is looked up anew for each operation, so text enciphered before a change of
// key cannot be read back after it.
std::string CurrentKey() {
  std::lock_guard<std::mutex> g(g_keyMutex);
  if (!g_key.empty()) return g_key;
  const char* env = std::getenv("KX_BROVLE_PASSWORD_KEY");
  if (env && *env) {
    size_t n = std::string(env).size();
    if (n >= 4 && n <= 56) return env;
  }
  return kBuiltInKey;
}

// Enciphers or deciphers whole 8-byte blocks in place.
void Blowfish(std::vector<unsigned char>& bytes, int mode) {
  std::string key = CurrentKey();
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) BF_ecb_encrypt(&bytes[i], &bytes[i], &schedule, mode);
  // The schedule is derived from the key, so both are wiped.
  kstr::SecureEraseMemory(&schedule, sizeof(schedule));
  kstr::SecureEraseMemory(key.data(), key.size());
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

}  // namespace

KxBROVLEPassword::KxBROVLEPassword(const KxWString& text, bool enciphered) { SetPassword(text, enciphered); }

// Text already enciphered is stored as it is; only Decrypt checks its form.
void KxBROVLEPassword::SetPassword(const KxWString& text, bool enciphered) {
  if (enciphered) {
    m_stored = text;
    return;
  }
  std::string utf8 = makeString(text);
  std::vector<unsigned char> bytes(utf8.begin(), utf8.end());
  kstr::SecureEraseMemory(utf8.data(), utf8.size());
  // Rounds up to whole blocks with zero bytes: 10 bytes become (10 + 7) / 8 * 8 = 16, 8 stay 8,
  // and an empty password stays empty.
  bytes.resize((bytes.size() + 7) / 8 * 8, 0);
  Blowfish(bytes, BF_ENCRYPT);
  static const wchar_t digits[] = L"0123456789ABCDEF";
  KxWString hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  m_stored = hex;
}

KxWString KxBROVLEPassword::Decrypt() const {
  // One 8-byte block is 16 hex digits. An empty text passes and gives an empty password.
  if (m_stored.size() % 16 != 0) throw KxException("Stored password is not whole cipher blocks");
  std::vector<unsigned char> bytes(m_stored.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(m_stored[2 * i]), lo = HexValue(m_stored[2 * i + 1]);
    if (hi < 0 || lo < 0) throw KxException("Stored password is not hexadecimal text");
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  Blowfish(bytes, BF_DECRYPT);
  // Drops the zero bytes that SetPassword added as padding.
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  KxWString plain = makeWideString(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  kstr::SecureEraseMemory(bytes.data(), bytes.size());
  return plain;
}

void KxBROVLEPassword::SetKey(const std::string& key) {
  // An empty key is let through: it brings back the environment or built-in key. 56 bytes is
  // Blowfish's longest key.
  if (!key.empty() && (key.size() < 4 || key.size() > 56))
    throw KxException("The password key must be 4 to 56 bytes long");
  std::lock_guard<std::mutex> g(g_keyMutex);
  g_key = key;
}
