// dasfix gen-dir --users N --groups M --seed S [--ldif FILE] [--items FILE]
// dasfix dump FILE.dat
//
// Writes a generated directory as LDIF for slapadd (standard output unless
// --ldif), and, with --items, the item lists a fake query answers for the
// user and group searches below the suffix and each include context: a line
// "search<TAB>base<TAB>objectClass<TAB>level" then one line per item, "A"
// (attribute), "V" (value) or "U" (Unicode-marked value), a tab and the text
// in hex.
//
// dump prints a snapshot file: header, attribute-name table, and each indexed
// record body with its values ("::" for Base64).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "DirectoryFixture.h"
#include "KxDASSnapshotDump.h"

namespace {

int Usage() {
  std::cerr << "usage: dasfix gen-dir --users N --groups M --seed S [--ldif FILE] [--items FILE]\n"
               "       dasfix dump FILE.dat\n";
  return 2;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Number(const char* text, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end && *end == '\0' && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "dump") return KxDASDumpSnapshot(argv[2], std::cout) ? 0 : 1;
  if (argc < 2 || std::string(argv[1]) != "gen-dir") return Usage();
  long users = 30, groups = 8, seed = 1;
  std::string ldifPath, itemsPath;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--users") {
      if (!Number(value, 10000000, users)) return Usage();
    } else if (arg == "--groups") {
      if (!Number(value, 1000000, groups)) return Usage();
    } else if (arg == "--seed") {
      if (!Number(value, 0xFFFFFFFFL, seed)) return Usage();
    } else if (arg == "--ldif") {
      ldifPath = value;
    } else if (arg == "--items") {
      itemsPath = value;
    } else {
      return Usage();
    }
  }
  const auto entries =
      kxtest::GenerateDirectory(static_cast<int>(users), static_cast<int>(groups), static_cast<unsigned>(seed));
  const std::string ldif = kxtest::ToLdif(entries);
  if (ldifPath.empty()) {
    std::cout << ldif;
  } else {
    std::ofstream out(ldifPath, std::ios::binary | std::ios::trunc);
    out << ldif;
    if (!out) {
      std::cerr << "dasfix: cannot write " << ldifPath << "\n";
      return 1;
    }
  }
  if (!itemsPath.empty()) {
    std::ofstream out(itemsPath, std::ios::binary | std::ios::trunc);
    const std::string suffix = kxtest::kFixtureSuffix;
    for (const std::string& base : {suffix, "ou=Sales," + suffix, "ou=Engineering," + suffix}) {
      for (const char* kind : {"user", "group"}) {
        out << "search\t" << base << "\t" << kind << "\t2\n";
        for (const std::string& item : kxtest::ItemsBelow(entries, base, false, kind, "A", "V", "U")) {
          out << item[0] << "\t" << Hex(item.substr(1)) << "\n";
        }
      }
    }
    if (!out) {
      std::cerr << "dasfix: cannot write " << itemsPath << "\n";
      return 1;
    }
  }
  return 0;
}
