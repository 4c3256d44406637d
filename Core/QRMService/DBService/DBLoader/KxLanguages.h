/*
 * Gives each language code a fixed number, written out because stored data refers to it.
 */
#ifndef KXLANGUAGES_H
#define KXLANGUAGES_H

// Language numbers of the master database's localised texts.
struct KxLanguages {
  enum Type {
    en = 0,
    // Shares 0 with en, so the two cannot be separate cases of one switch.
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
    // One past the last language, pt = 31.
    MaxValue = 32,
  };
};

#endif
