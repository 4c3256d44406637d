#include "KxIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>

#include "KxException.h"
#include "KxFileSystem.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";

// The text of one file as lines, with how it ended its lines.
struct IniText {
  std::vector<std::string> lines;
  bool crlf = false;
  bool bom = false;
};

enum class LineKind { kOther, kSection, kEntry };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string name;
  std::string value;
};

// Serialises read-modify-write cycles within the process so that two
// threads updating one file do not lose each other's change.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

bool IsIniBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsIniBlank(s[b])) ++b;
  while (e > b && IsIniBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char IniLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (IniLower(a[i]) != IniLower(b[i])) return false;
  }
  return true;
}

ParsedLine Parse(const std::string& line) {
  ParsedLine p;
  const std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return p;
  if (t[0] == '[') {
    const std::size_t close = t.find(']');
    if (close != std::string::npos) {
      p.kind = LineKind::kSection;
      p.name = Trim(t.substr(1, close - 1));
    }
    return p;
  }
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos) return p;
  p.name = Trim(t.substr(0, eq));
  if (p.name.empty()) return p;
  p.kind = LineKind::kEntry;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

// Reads the whole file. False when it cannot be opened or read (errno set).
bool ReadText(const std::string& path, IniText& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out = IniText();
  if (text.compare(0, 3, kBom) == 0) {
    out.bom = true;
    text.erase(0, 3);
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    const bool hadCr = !line.empty() && line.back() == '\r';
    if (hadCr) line.pop_back();
    if (first && nl != std::string::npos) out.crlf = hadCr;
    first = false;
    out.lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return true;
}

// Writes the text to a temporary file beside `path` and renames it over
// `path`, so the file is either the old one or the whole new one. A symbolic
// link is followed: its target is replaced, the link stays.
bool WriteText(const std::string& path, const IniText& text) {
  std::string target = path;
  struct stat st;
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }

  std::string data;
  if (text.bom) data += kBom;
  const char* eol = text.crlf ? "\r\n" : "\n";
  for (const std::string& line : text.lines) {
    data += line;
    data += eol;
  }

  try {
    // A new file owner-only: ini files may hold credentials (directory
    // passwords); an existing one keeps the mode its owner gave it.
    KxFileSystem::WriteFileAtomically(target, data, existed ? (st.st_mode & 07777) : 0600);
    return true;
  } catch (const KxFileException&) {
    return false;
  }
}

// Index of the first entry named `key` at or after `from`; in `section`, or
// in any section when `section` is null.
std::size_t FindEntry(const std::vector<std::string>& lines, const std::string* section,
                      const std::string& key, std::size_t from = 0) {
  const std::string name = Trim(key);
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine p = Parse(lines[i]);
    if (p.kind == LineKind::kSection) {
      current = p.name;
    } else if (p.kind == LineKind::kEntry && i >= from && SameName(p.name, name) &&
               (!section || SameName(current, *section))) {
      return i;
    }
  }
  return std::string::npos;
}

// Where a new entry of `section` goes: after the last non-blank line of its
// last occurrence. npos when the section does not exist.
std::size_t SectionEnd(const IniText& text, const std::string& section) {
  std::size_t end = std::string::npos;
  bool inside = section.empty();
  if (inside) end = text.lines.size();
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const ParsedLine p = Parse(text.lines[i]);
    if (p.kind != LineKind::kSection) continue;
    if (inside) end = i;
    inside = SameName(p.name, section);
    if (inside) end = text.lines.size();
  }
  if (end == std::string::npos) return end;
  // Step back over the blank lines that separate this section from the next.
  while (end > 0 && Trim(text.lines[end - 1]).empty()) --end;
  return end;
}

// False for a name or value that would not read back as the same entry.
bool WritableEntry(const std::string& key, const std::string& value) {
  const std::string k = Trim(key);
  return !k.empty() && k[0] != ';' && k[0] != '#' && k[0] != '[' &&
         k.find_first_of("=\r\n") == std::string::npos && value.find_first_of("\r\n") == std::string::npos;
}

std::string EntryLine(const std::string& key, const std::string& value) { return Trim(key) + " = " + value; }

// Replaces the value of the entry at `index`, keeping the name as written.
void ReplaceValue(IniText& text, std::size_t index, const std::string& value) {
  const ParsedLine p = Parse(text.lines[index]);
  text.lines[index] = EntryLine(p.name, value);
}

bool Lookup(const std::vector<std::string>& lines, const std::string* section, const std::string& key,
            std::string& value) {
  const std::size_t i = FindEntry(lines, section, key);
  if (i == std::string::npos) return false;
  value = Parse(lines[i]).value;
  return true;
}

}  // namespace

KxIniFile::KxIniFile() = default;

KxIniFile::KxIniFile(const std::string& path, bool create) { Open(path, create); }

KxIniFile::~KxIniFile() = default;

bool KxIniFile::GetIniFileStringValue(const std::string& file, const std::string& section,
                                      const std::string& key, std::string& value) {
  IniText text;
  if (!ReadText(file, text)) return false;
  return Lookup(text.lines, &section, key, value);
}

bool KxIniFile::SetIniFileStringValue(const std::string& file, const std::string& section,
                                      const std::string& key, const std::string& value) {
  if (!WritableEntry(key, value) || section.find_first_of("]\r\n") != std::string::npos) return false;
  if (!KeepsItsEnds(file, section, key, value)) return false;
  std::lock_guard<std::mutex> g(WriteMutex());
  IniText text;
  if (!ReadText(file, text)) {
    if (errno != ENOENT) return false;
    text = IniText();
  }
  const std::size_t i = FindEntry(text.lines, &section, key);
  if (i != std::string::npos) {
    ReplaceValue(text, i, value);
  } else {
    std::size_t at = SectionEnd(text, section);
    if (at == std::string::npos) {
      if (!text.lines.empty() && !Trim(text.lines.back()).empty()) text.lines.push_back("");
      text.lines.push_back("[" + section + "]");
      at = text.lines.size();
    }
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(at), EntryLine(key, value));
  }
  return WriteText(file, text);
}

bool KxIniFile::DeleteIniFileKey(const std::string& file, const std::string& section, const std::string& key,
                                 bool removeAll) {
  std::lock_guard<std::mutex> g(WriteMutex());
  IniText text;
  if (!ReadText(file, text)) return false;
  bool changed = false;
  std::size_t from = 0;
  while (true) {
    const std::size_t i = FindEntry(text.lines, &section, key, from);
    if (i == std::string::npos) break;
    text.lines.erase(text.lines.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
    if (!removeAll) break;
    from = i;
  }
  return !changed || WriteText(file, text);
}

bool KxIniFile::GetIniFileSectionEntries(const std::string& file, const std::string& section,
                                         NameValueMap_t& entries) {
  IniText text;
  if (!ReadText(file, text)) return false;
  bool found = section.empty();
  std::string current;
  for (const std::string& line : text.lines) {
    const ParsedLine p = Parse(line);
    if (p.kind == LineKind::kSection) {
      current = p.name;
      if (SameName(current, section)) found = true;
    } else if (p.kind == LineKind::kEntry && SameName(current, section)) {
      entries.insert(NameValueMap_t::value_type(p.name, p.value));
    }
  }
  return found;
}

bool KxIniFile::Open(const std::string& path, bool create) {
  Close();
  IniText text;
  if (!ReadText(path, text)) {
    if (errno != ENOENT || !create) return false;
    std::lock_guard<std::mutex> g(WriteMutex());
    // Another thread may have created it meanwhile; never truncate.
    if (!ReadText(path, text)) {
      if (errno != ENOENT) return false;
      text = IniText();
      if (!WriteText(path, text)) return false;
    }
  }
  m_path = path;
  m_lines = std::move(text.lines);
  m_open = true;
  return true;
}

void KxIniFile::Close() {
  m_open = false;
  m_lines.clear();
  m_path.clear();
}

bool KxIniFile::GetString(const std::string& name, std::string& value) const {
  if (!m_open) return false;
  return Lookup(m_lines, nullptr, name, value);
}

namespace {

void WriteWarningToStandardError(const std::string& line) { std::cerr << line << std::endl; }

std::atomic<KxIniFile::WarningHandler_t*> g_warningHandler{&WriteWarningToStandardError};

}  // namespace

void KxIniFile::SetWarningHandler(WarningHandler_t* handler) {
  g_warningHandler.store(handler != nullptr ? handler : &WriteWarningToStandardError);
}

namespace {

// "<file>: [section] key" as the warnings name an entry.
std::string EntryName(const std::string& file, const std::string& section, const std::string& key) {
  return file + ": " + (section.empty() ? "" : "[" + section + "] ") + key;
}

// A value as a warning quotes it: control bytes (a NUL, say) as \xHH, so
// that the warning stays one readable line.
std::string Shown(const std::string& value) {
  std::string shown;
  for (const char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

void KxIniFile::WarnUnparsedValue(const std::string& file, const std::string& section, const std::string& key,
                                  const std::string& value, const std::string& fallback) {
  g_warningHandler.load()(EntryName(file, section, key) + " = \"" + Shown(value) +
                          "\" is not a valid value; using the default " + fallback);
}

void KxIniFile::WarnUnparsedItems(const std::string& file, const std::string& section, const std::string& key,
                                  const std::string& value, const std::string& items, const std::string& used) {
  g_warningHandler.load()(EntryName(file, section, key) + " = \"" + Shown(value) + "\": \"" + Shown(items) +
                          "\" is not valid and is left out; using " + Shown(used));
}

void KxIniFile::WarnUnparsedKey(const std::string& file, const std::string& section, const std::string& key,
                                const std::string& value) {
  g_warningHandler.load()(EntryName(file, section, Shown(key)) + " = \"" + Shown(value) +
                          "\": the key is not valid and the entry is left out");
}

bool KxIniFile::KeepsItsEnds(const std::string& file, const std::string& section, const std::string& key,
                             const std::string& value) {
  if (Trim(value) == value) return true;
  // The reader trims every value, and the format has no quoting that the
  // programs reading these files would understand: written, the value would
  // read back as another.
  g_warningHandler.load()(EntryName(file, section, Trim(key)) + " = \"" + Shown(value) +
                          "\" is not written: a value with blanks at its ends would read back without them");
  return false;
}

void KxIniFile::WarnDuplicates(const std::string& name) const {
  if (!m_open) return;
  std::vector<std::string> values;
  for (const std::string& line : m_lines) {
    const ParsedLine p = Parse(line);
    if (p.kind == LineKind::kEntry && SameName(p.name, Trim(name))) values.push_back(p.value);
  }
  if (values.size() < 2) return;
  std::string all;
  for (const std::string& v : values) all += (all.empty() ? "\"" : ", \"") + Shown(v) + "\"";
  g_warningHandler.load()(EntryName(m_path, "", Trim(name)) + " is given " + std::to_string(values.size()) +
                          " times (" + all + "); the first, \"" + Shown(values.front()) + "\", is used");
}

bool KxIniFile::GetInt(const std::string& name, int& value, int min, int max) const {
  std::string s;
  if (!GetString(name, s) || s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The whole value: a NUL inside it ends the C string, not the value.
  if (errno == ERANGE || end == s.c_str() || end != s.c_str() + s.size() || v < INT_MIN || v > INT_MAX ||
      (!(min == 0 && max == 0) && (v < min || v > max))) {
    WarnUnparsedValue(m_path, "", name, s, std::to_string(value));
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool KxIniFile::GetBoolean(const std::string& name, bool& value) const {
  std::string s;
  if (!GetString(name, s)) return false;
  for (const char* yes : {"true", "yes", "on", "1"}) {
    if (SameName(s, yes)) {
      value = true;
      return true;
    }
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    if (SameName(s, no)) {
      value = false;
      return true;
    }
  }
  if (!s.empty()) WarnUnparsedValue(m_path, "", name, s, value ? "true" : "false");
  return false;
}

bool KxIniFile::WriteVariableAndValue(const std::string& name, const std::string& value) {
  if (!m_open || !WritableEntry(name, value) || !KeepsItsEnds(m_path, "", name, value)) return false;
  std::lock_guard<std::mutex> g(WriteMutex());
  // Start from the file as it is now so that changes made since Open survive.
  IniText text;
  if (!ReadText(m_path, text)) return false;
  const std::size_t i = FindEntry(text.lines, nullptr, name);
  if (i != std::string::npos) {
    ReplaceValue(text, i, value);
  } else {
    text.lines.push_back(EntryLine(name, value));
  }
  if (!WriteText(m_path, text)) return false;
  m_lines = std::move(text.lines);
  return true;
}
