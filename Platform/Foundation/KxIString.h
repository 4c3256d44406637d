#ifndef KXISTRING_H
#define KXISTRING_H

#include <string>
#include <string_view>

#include "KxWString.h"

// Text held as Unicode (UTF-32 in a KxWString) together with a default
// encoding for reading it back as bytes.
//
// Encodings: "UTF8" (also "UTF-8", any case) is converted here; every other
// name goes to glibc iconv ("ASCII", "iso-8859-1", "SJIS", "EUC-JP", ...)
// through IconvName.
// Decoding never fails on bad bytes: each ill-formed part becomes U+FFFD.
// Encoding into a set that cannot represent a character writes '?' for it.
// An encoding name that iconv does not know throws KxException.
//
// Not thread-safe: one object per thread, or an outside lock.
class KxIString {
 public:
  // Empty text whose default encoding is UTF-8.
  KxIString();
  // Empty text with the given default encoding (e.g. "ASCII").
  explicit KxIString(const char* encoding);
  // Text decoded from `bytes` in `encoding`, which also becomes the default.
  KxIString(std::string_view bytes, const char* encoding);
  // Wide text; default encoding UTF-8.
  explicit KxIString(const KxWString& text);

  // Replace the text by `bytes` decoded from `encoding`. The default encoding
  // is left as it was.
  KxIString& Assign(std::string_view bytes, const char* encoding);
  KxIString& Assign(const KxWString& text);
  // Japanese bytes of unknown encoding: decoded as EUC-JP when they are
  // strictly valid EUC-JP, else as Shift-JIS; the choice ("EUC-JP" or
  // "SJIS") is kept in GetAutoDetectedEncoding().
  KxIString& AssignJapanese(std::string_view bytes);
  const std::string& GetAutoDetectedEncoding() const { return m_AutoDetectedEncoding; }

  // The text as wide characters; returns `out`.
  KxWString& GetString(KxWString& out) const;
  // The text encoded in `encoding` (the default encoding when null); returns `out`.
  std::string& GetString(std::string& out, const char* encoding = nullptr) const;

  // Lower-cases every character by the Unicode simple case mapping.
  KxIString& ToLower();
  void Clear() { m_text.clear(); }
  bool IsEmpty() const { return m_text.empty(); }
  bool empty() const { return m_text.empty(); }

  const KxWString& Wide() const { return m_text; }
  const std::string& GetEncoding() const { return m_encoding; }

  // UTF-8 to wide text; ill-formed parts become U+FFFD. A null `utf8` gives "".
  static void UTF8ToWide(const char* utf8, KxWString& out);
  static void UTF8ToWide(std::string_view utf8, KxWString& out);
  // Wide text to UTF-8; non-scalar values become U+FFFD.
  static void WideToUTF8(const KxWString& wide, std::string& out);
  // True when `bytes` is well-formed UTF-8 (plain ASCII included).
  static bool IsUTF8(std::string_view bytes);
  // True when `bytes` is well-formed UTF-8 holding at least one character
  // beyond ASCII.
  static bool IsExtendedUTF8InString(std::string_view bytes);
  // The iconv name of an encoding name as pages and settings write it:
  // quotes and blanks dropped; "utf8", "Shift_JIS", "x-sjis", "eucjp",
  // "latin1" and the like mapped, any case; other names unchanged.
  static std::string IconvName(std::string_view name);

 private:
  KxWString m_text;
  std::string m_encoding;
  std::string m_AutoDetectedEncoding;
};

#endif
