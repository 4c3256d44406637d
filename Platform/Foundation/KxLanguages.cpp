/*
 * Maps a language number to its code and legacy encoding by using it directly as an index into one
 * table. The rows must therefore stay in the order of the enum's values.
 */
#include "KxLanguages.h"

namespace {

struct LanguageInfo {
  const char* code;
  const char* encoding;
};

// Indexed by KxLanguages::Type.
const LanguageInfo kLanguages[KxLanguages::MaxValue] = {
    {"en", "CP1252"},    {"de", "CP1252"}, {"ja", "SJIS"},   {"fr", "CP1252"},     {"it", "CP1252"},
    {"zh_CN", "GBK"},    {"es", "CP1252"}, {"Other", "UTF-8"}, {"ko", "CP949"},    {"pt_BR", "CP1252"},
    {"ru", "CP1251"},    {"no", "CP1252"}, {"da", "CP1252"}, {"nl", "CP1252"},     {"sv", "CP1252"},
    {"tr", "CP1254"},    {"ar", "CP1256"}, {"hr", "CP1250"}, {"fi", "CP1252"},     {"el", "CP1253"},
    {"hu", "CP1250"},    {"pl", "CP1250"}, {"ro", "CP1250"}, {"th", "CP874"},      {"cs", "CP1250"},
    {"ur", "CP1256"},    {"vi", "CP1258"}, {"sk", "CP1250"}, {"he", "CP1255"},     {"ca", "CP1252"},
    {"zh_TW", "BIG5"},   {"pt", "CP1252"},
};

}  // namespace

const char* KxLanguages::GetCode(int value) { return IsValid(value) ? kLanguages[value].code : nullptr; }

// Out-of-range values get the same "UTF-8" as row 7, Other, so callers never receive null, unlike
// from GetCode.
const char* KxLanguages::GetEncoding(int value) {
  return IsValid(value) ? kLanguages[value].encoding : "UTF-8";
}
