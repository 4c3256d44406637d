/*
 * Converts between bytes in a named encoding and the wide text an object holds. UTF-8 goes through
 * the kstr helpers; other names are turned by IconvName into an iconv name and go through
 * DecodeWithIconv or EncodeWithIconv, which work in chunks and put a substitute where input cannot
 * be converted. m_encoding is set at construction and is what a null encoding argument falls back
 * to. The iconv results are built in a local and swapped in, so an exception leaves the target
 * text as it was.
 */
#include "KxIString.h"

#include <cerrno>
#include <cwctype>
#include <iconv.h>

#include "KxException.h"
#include "KxUTF8String.h"
#include "KxUnicodeCase.h"

namespace {

// An encoding name without '-' and '_', in upper case: "shift_jis" and
// "Shift-JIS" give one key.
std::string NameKey(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return key;
}

// Quotes and blanks stay in the key, so a quoted "utf8" takes the iconv path, where IconvName
// strips them.
bool IsUTF8Name(std::string_view name) { return NameKey(name) == "UTF8"; }

// One iconv conversion descriptor, closed on scope exit.
class Iconv {
 public:
  // The two constructors differ in which side is the fixed name: this one serves decoding to
  // WCHAR_T, the next encoding from it.
  Iconv(const char* to, const std::string& from) : m_cd(iconv_open(to, from.c_str())) {}
  Iconv(const std::string& to, const char* from) : m_cd(iconv_open(to.c_str(), from)) {}
  ~Iconv() {
    if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// True when every byte of `bytes` forms a character of `encoding`.
bool StrictlyValid(std::string_view bytes, const std::string& encoding) {
  Iconv cv("WCHAR_T", encoding);
  if (!cv.ok()) return false;
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  wchar_t chunk[256];
  while (inLeft > 0) {
    char* dst = reinterpret_cast<char*>(chunk);
    std::size_t dstLeft = sizeof chunk;
    if (iconv(cv.get(), &in, &inLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) return true;
    // E2BIG only means the chunk is full; its contents are dropped and the next round goes on. A
    // bad or cut-off sequence gives false.
    if (errno != E2BIG) return false;
  }
  return true;
}

[[noreturn]] void UnknownEncoding(const std::string& name) {
  throw KxException("KxIString: unknown encoding \"" + name + "\"");
}

void DecodeWithIconv(std::string_view bytes, const std::string& encoding, std::wstring& out) {
  Iconv cv("WCHAR_T", encoding);
  // Checked before the loop, so an unknown name throws even for empty input.
  if (!cv.ok()) UnknownEncoding(encoding);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  wchar_t chunk[256];
  while (inLeft > 0) {
    char* dst = reinterpret_cast<char*>(chunk);
    std::size_t dstLeft = sizeof chunk;
    const std::size_t r = iconv(cv.get(), &in, &inLeft, &dst, &dstLeft);
    // Saved before append, which may change errno.
    const int err = errno;
    // The characters before a stop are kept: for "a\xE9z" in ASCII the 'a' is added here, then
    // U+FFFD, and the next round adds 'z'.
    out.append(chunk, (sizeof chunk - dstLeft) / sizeof(wchar_t));
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    out += L'\uFFFD';
    if (err == EILSEQ) {
      ++in;  // skip the bad byte and go on from the next one
      --inLeft;
      // Null buffers put the descriptor back in its initial state before the next byte is read.
      iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);
    } else {
      break;  // EINVAL: the input ends inside a sequence
    }
  }
}

// '?' stands for a character the target set lacks; the sets we serve are
// ASCII-compatible, so it is written as a plain byte.
void EncodeWithIconv(const std::wstring& text, const std::string& encoding, std::string& out) {
  Iconv cv(encoding, "WCHAR_T");
  if (!cv.ok()) UnknownEncoding(encoding);
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
  std::size_t inLeft = text.size() * sizeof(wchar_t);
  char chunk[1024];
  while (inLeft > 0) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof chunk;
    const std::size_t r = iconv(cv.get(), &in, &inLeft, &dst, &dstLeft);
    const int err = errno;
    out.append(chunk, sizeof chunk - dstLeft);
    if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) throw KxException("KxIString: conversion to \"" + encoding + "\" failed");
    out += '?';
    const std::size_t skip = inLeft < sizeof(wchar_t) ? inLeft : sizeof(wchar_t);
    in += skip;
    inLeft -= skip;
  }
  // Return a stateful set to its initial shift state.
  for (;;) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof chunk;
    const std::size_t r = iconv(cv.get(), nullptr, nullptr, &dst, &dstLeft);
    const int err = errno;
    out.append(chunk, sizeof chunk - dstLeft);
    if (r == static_cast<std::size_t>(-1) && err == E2BIG) continue;
    break;
  }
}

}  // namespace

std::string KxIString::IconvName(std::string_view name) {
  std::string trimmed;
  for (char c : name) {
    if (c != '"' && c != '\'' && c != ' ' && c != '\t') trimmed += c;
  }
  const std::string key = NameKey(trimmed);
  if (key == "UTF8") return "UTF-8";
  if (key == "SJIS" || key == "SHIFTJIS" || key == "XSJIS" || key == "MSKANJI") return "SJIS";
  if (key == "EUCJP" || key == "XEUCJP") return "EUC-JP";
  if (key == "ISO88591" || key == "LATIN1" || key == "ISOLATIN1") return "ISO-8859-1";
  // The key serves for matching only: " KOI8-R " gives the key KOI8R but comes back as KOI8-R,
  // with its hyphen.
  return trimmed;
}

KxIString::KxIString() : m_encoding("UTF8") {}

// The name is not tested here; an unknown one throws at the first conversion that uses it.
KxIString::KxIString(const char* encoding) : m_encoding(encoding ? encoding : "UTF8") {}

KxIString::KxIString(std::string_view bytes, const char* encoding)
    : m_encoding(encoding ? encoding : "UTF8") {
  Assign(bytes, m_encoding.c_str());
}

KxIString::KxIString(const KxWString& text) : m_text(text), m_encoding("UTF8") {}

KxIString& KxIString::Assign(std::string_view bytes, const char* encoding) {
  const std::string name = encoding ? encoding : m_encoding;
  if (IsUTF8Name(name)) {
    // Decoding cannot fail: straight into the kept buffer.
    m_text.clear();
    kstr::DecodeUTF8(bytes, m_text);
    return *this;
  }
  KxWString text;
  DecodeWithIconv(bytes, IconvName(name), text);
  m_text.swap(text);
  return *this;
}

KxIString& KxIString::AssignJapanese(std::string_view bytes) {
  // Two-byte EUC-JP characters use bytes from 0xA1 up, so 93 FA 96 7B fails at FA 96 and is read
  // as SJIS. Plain ASCII and empty input pass the test and give "EUC-JP".
  m_AutoDetectedEncoding = StrictlyValid(bytes, "EUC-JP") ? "EUC-JP" : "SJIS";
  KxWString text;
  DecodeWithIconv(bytes, m_AutoDetectedEncoding, text);
  m_text.swap(text);
  return *this;
}

bool KxIString::IsExtendedUTF8InString(std::string_view bytes) {
  bool extended = false;
  // unsigned char matters: where char is signed, a byte such as 0xE9 would be negative and never
  // reach 0x80.
  for (unsigned char c : bytes) extended = extended || c >= 0x80;
  return extended && IsUTF8(bytes);
}

KxIString& KxIString::Assign(const KxWString& text) {
  m_text = text;
  return *this;
}

KxWString& KxIString::GetString(KxWString& out) const {
  out = m_text;
  return out;
}

std::string& KxIString::GetString(std::string& out, const char* encoding) const {
  const std::string name = encoding ? encoding : m_encoding;
  std::string bytes;
  if (IsUTF8Name(name)) {
    bytes = makeString(m_text);
  } else {
    EncodeWithIconv(m_text, IconvName(name), bytes);
  }
  out.swap(bytes);
  return out;
}

KxIString& KxIString::ToLower() {
  for (wchar_t& c : m_text) c = static_cast<wchar_t>(bt_towlower_32(static_cast<wint_t>(c)));
  return *this;
}

void KxIString::UTF8ToWide(const char* utf8, KxWString& out) {
  // A string_view must not be built from a null pointer. The text ends at the first zero byte
  // here, unlike with the overload below.
  UTF8ToWide(std::string_view(utf8 ? utf8 : ""), out);
}

void KxIString::UTF8ToWide(std::string_view utf8, KxWString& out) {
  out.clear();
  kstr::DecodeUTF8(utf8, out);
}

void KxIString::WideToUTF8(const KxWString& wide, std::string& out) { kstr::AssignUTF8(wide, out); }

bool KxIString::IsUTF8(std::string_view bytes) { return kstr::IsUTF8(bytes); }
