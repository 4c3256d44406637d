#ifndef KXBROKERLOGON_H
#define KXBROKERLOGON_H

// What a broker agent logs on with, from the broker daemon's connection
// record; header only, shared by the filtering service's agent and the API
// server's.

#include <string>

#include "KxArbiterConfigBase.h"
#include "KxBROVLEPassword.h"
#include "KxUTF8String.h"
#include "LangID.h"
#include "Password.h"
#include "SecureEraseMemory.h"

namespace kxbrokerlogon {

// The usable password from its stored form. The plain copies made on the way
// are wiped before they are freed.
inline kstr::Password MakeBrokerPassword(const KxWString& stored) {
  KxWString plain = KxBROVLEPassword(stored, true).Decrypt();
  std::string utf8;
  utf8.reserve(plain.size() * 4 + 1);  // no reallocation leaves a copy behind
  for (wchar_t c : plain) kstr::AppendUTF8(utf8, static_cast<char32_t>(c));
  kstr::Password password;
  try {
    for (char c : utf8) password.append(c);
  } catch (...) {
    kstr::SecureEraseMemory(utf8.data(), utf8.size());
    kstr::SecureEraseMemory(plain.data(), plain.size() * sizeof(wchar_t));
    throw;
  }
  kstr::SecureEraseMemory(utf8.data(), utf8.size());
  kstr::SecureEraseMemory(plain.data(), plain.size() * sizeof(wchar_t));
  return password;
}

// The record's language and country as one tag ("en-US").
inline kstr::LangID MakeBrokerLang(const ConnectionInfo_wt& info) {
  std::string tag = makeString(info.language);
  if (!info.country.empty()) {
    tag += '-';
    tag += makeString(info.country);
  }
  return kstr::LangID(tag);
}

}  // namespace kxbrokerlogon

#endif
