#ifndef KXDSFILE_H
#define KXDSFILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KxDASTypes.h"
#include "KxFile.h"
#include "KxMutex.h"
#include "KxPath.h"

// The directory agent's data file: 8-, 16- and 32-bit unsigned integers
// (big-endian) and length-prefixed strings (one length byte below 128, else
// 0x80 and a 16-bit length; at most 65535 bytes), plus the static file and
// folder operations of the storage layer. Every operation logs a failure
// through the status logger and returns false; none throws platform
// exceptions, except where a comment says so. A typed read that meets the
// end of the file before its last byte fails ("end of file"). One thread at
// a time per object.
class KxDSFile : public KxFile {
 public:
  typedef std::uint32_t UINT32;

  KxDSFile() = default;

  using KxFile::Read;
  using KxFile::Write;
  virtual bool Read(UINT32& value);
  virtual bool Write(UINT32 value);
  virtual bool Read(unsigned short& value);
  virtual bool Write(unsigned short value);
  virtual bool Read(unsigned char& value);
  virtual bool Write(unsigned char value);
  // The stored string cut at its first zero byte; `value` untouched on failure.
  virtual bool Read(std::string& value);
  // Refuses (writes nothing) a string longer than 65535 bytes.
  virtual bool Write(const std::string& value);
  // Moves to `position` bytes from the start.
  virtual bool SeekDSFile(ssize_t position);

  // Appends "/" to a non-empty path that does not end in one; returns it.
  static std::string& AddBackslash(std::string& path);
  // Replaces each of !"#$%&'*+./:;=?@\^` with "_"; returns the name.
  static std::string& NormalizeFileName(std::string& name);
  // The part after the last "/" (the whole path when it has none).
  static void ExtractFilename(const std::string& path, std::string& result);
  static bool MoveFile(const std::string& source, const std::string& destination);
  // Makes `file` the backup `fileBak` (an old backup is removed); true with
  // nothing done when `file` does not exist.
  static bool ReplaceFile(const std::string& fileBak, const std::string& file);
  // A missing file is success.
  static bool RemoveFile(const std::string& file);
  static bool CheckCreateFolder(const std::string& folder);
  // Copies `src` to `dst` (appending with `append`). Failures to open are
  // reported; a failure while copying throws the platform's KxFileException.
  static bool CopyFile(const std::string& dst, const std::string& src, bool append);
  // Removes the folder's files (not its folders) except those whose name or
  // full path is in `exclude`; `folder` ends in "/". Stops at the first
  // failed removal.
  static bool DeleteAllFiles(const std::string& folder, const StringSet_t& exclude);
  static bool DeleteAllFiles(const std::string& folder);
  // The folder's entries, "." and ".." included; sorted by bytes with `sort`.
  static bool GetFilesInDirectory(const std::string& dir, std::vector<KxPath>& files, bool sort);
  // Replaces `file` with `fileTemp`; `noTemp` tells that no temporary file
  // existed (the main file is then gone).
  static bool ShiftFiles(const std::string& fileTemp, const std::string& file, bool& noTemp);
  // prefix + UTC "YYYYMMDDhhmmss" + "-" + suffix, free in `folderToUse` and
  // (when given) `folderToCheck`, waiting a second after each clash; false
  // after ten clashes. Nothing is reserved. Callers are serialised.
  static bool GetUniqueFileName(const std::string& prefix, const std::string& suffix, const std::string& folderToUse,
                                const std::string* folderToCheck, std::string& result);

  static KxMutex g_tMutex;

 private:
  bool ReadFully(char* buffer, std::size_t bytes);
};

#endif
