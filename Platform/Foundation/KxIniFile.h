#ifndef KXINIFILE_H
#define KXINIFILE_H

#include <map>
#include <string>
#include <vector>

// Reader and writer of ini files.
//
// Syntax: "[Section]" lines open a section; "name = value" lines hold an
// entry, the name and the value trimmed of blanks and split at the first '='
// (so a value may itself hold '='); lines whose first non-blank character is
// ';' or '#' are comments. Section and key names compare without regard to
// ASCII case. Entries above the first section header belong to the section "".
// Comments, blank lines and the order of lines survive every write.
//
// Every write rewrites the whole file through a temporary file in the same
// directory that is renamed over it, so readers never see a half-written file.
// Writes through the static members are serialised within the process.
//
// An object is not thread-safe; callers that share one lock around it.
class KxIniFile {
 public:
  // Ordered map of one section's keys to their values.
  typedef std::map<std::string, std::string> NameValueMap_t;

  KxIniFile();
  // Opens `path` as Open(path, create) would; test IsOpen() afterwards.
  KxIniFile(const std::string& path, bool create);
  virtual ~KxIniFile();
  KxIniFile(const KxIniFile&) = delete;
  KxIniFile& operator=(const KxIniFile&) = delete;

  // --- Access by file name -------------------------------------------------
  // Section "" names the entries above the first section header.

  // True and `value` set when the key is present; a miss (or an unreadable
  // file) returns false and leaves `value` as it was.
  static bool GetIniFileStringValue(const std::string& file, const std::string& section,
                                    const std::string& key, std::string& value);
  // Replaces the first matching entry in place, else appends the entry at the
  // end of the section (a missing section is added at the end of the file; a
  // missing file is created). False when the file cannot be read or written,
  // and for a value that would not read back as written: one with blanks
  // (or tabs) at its ends, which the reader trims, is reported (see below)
  // and not written.
  static bool SetIniFileStringValue(const std::string& file, const std::string& section,
                                    const std::string& key, const std::string& value);
  // Removes the first matching entry, or every matching one when `removeAll`.
  // True when the key is absent afterwards; false when the file cannot be
  // read or written.
  static bool DeleteIniFileKey(const std::string& file, const std::string& section,
                               const std::string& key, bool removeAll);
  // Fills `entries` with every entry of the section (the first value wins for
  // a key written twice). False when the file cannot be read or has no such
  // section; "" always exists in a readable file.
  static bool GetIniFileSectionEntries(const std::string& file, const std::string& section,
                                       NameValueMap_t& entries);

  // --- Values that do not parse ---------------------------------------------
  // A present value that its reader cannot use is reported here once per
  // read, naming the file, the key, the value and the default used instead,
  // so that a typing error never passes for the default. The handler gets
  // the whole line; the default one writes it to standard error, the
  // diagnostics manager installs one that logs a warning. Thread-safe.
  typedef void WarningHandler_t(const std::string& line);
  static void SetWarningHandler(WarningHandler_t* handler);
  // `section` may be "" (a key looked up by name alone). Control bytes of
  // the value (a NUL, say) are shown as \xHH.
  static void WarnUnparsedValue(const std::string& file, const std::string& section, const std::string& key,
                                const std::string& value, const std::string& fallback);
  // The same for a list read item by item: `items` (those that do not parse)
  // are left out and `used` (the rest, or "none") is read instead.
  static void WarnUnparsedItems(const std::string& file, const std::string& section, const std::string& key,
                                const std::string& value, const std::string& items, const std::string& used);
  // The same for an entry whose key names something by number and does not
  // parse: the whole entry is left out.
  static void WarnUnparsedKey(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& value);
  // Reports a key given more than once in the open file (looked up by name,
  // whatever its sections): the file, the key, every value and the one used,
  // the first. Nothing when it is given once or not at all.
  void WarnDuplicates(const std::string& name) const;

  // --- The open file, looked up by name alone ------------------------------
  // A lookup by name takes the first entry of that name in file order,
  // whatever its section.

  // Reads the file; when it is missing and `create` is true, creates it empty.
  // False (and not open) when it cannot be read or created.
  bool Open(const std::string& path, bool create);
  void Close();
  bool IsOpen() const { return m_open; }
  const std::string& GetPath() const { return m_path; }

  // True with `value` set when present with a decimal integer inside
  // [min, max]; min 0 and max 0 mean no limit. Otherwise `value` is unchanged
  // (a present value that is not such a number is reported, see above).
  bool GetInt(const std::string& name, int& value, int min = 0, int max = 0) const;
  // Accepts true/false, yes/no, on/off and 1/0 in any case; anything else
  // present is reported and leaves `value` unchanged.
  bool GetBoolean(const std::string& name, bool& value) const;
  bool GetString(const std::string& name, std::string& value) const;
  // Replaces the first entry of that name in place, else appends
  // "name = value" at the end of the file; the file on disk is rewritten at
  // once. False when the file is not open or cannot be written, and for a
  // value with blanks at its ends, as SetIniFileStringValue.
  bool WriteVariableAndValue(const std::string& name, const std::string& value);

 private:
  // True when `value` reads back as written; otherwise reports it, naming
  // the entry.
  static bool KeepsItsEnds(const std::string& file, const std::string& section, const std::string& key,
                           const std::string& value);

  std::string m_path;
  bool m_open = false;
  std::vector<std::string> m_lines;
};

#endif
