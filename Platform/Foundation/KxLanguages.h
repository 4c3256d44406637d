#ifndef KXLANGUAGES_H
#define KXLANGUAGES_H

// The product's language numbers. They are stored in databases and sent over
// the wire, so the values never change.
struct KxLanguages {
  enum Type {
    en = 0,
    DEFAULT = 0,
    de = 1,
    ja = 2,
    fr = 3,
    it = 4,
    zh_CN = 5,
    es = 6,
    Other = 7,
    ko = 8,
    pt_BR = 9,
    ru = 10,
    no = 11,
    da = 12,
    nl = 13,
    sv = 14,
    tr = 15,
    ar = 16,
    hr = 17,
    fi = 18,
    el = 19,
    hu = 20,
    pl = 21,
    ro = 22,
    th = 23,
    cs = 24,
    ur = 25,
    vi = 26,
    sk = 27,
    he = 28,
    ca = 29,
    zh_TW = 30,
    pt = 31,
    MaxValue = 32
  };

  // True for 0 .. MaxValue - 1.
  static bool IsValid(int value) { return value >= 0 && value < MaxValue; }

  // The language's code as the product writes it ("en", "zh_CN", "Other"),
  // or null for a value outside the list.
  static const char* GetCode(int value);

  // The legacy code page of the language as an iconv encoding name
  // ("CP1252", "SJIS", ...): the narrow encoding its texts are read and
  // written in. "UTF-8" for Other and for a value outside the list.
  static const char* GetEncoding(int value);
};

#endif
