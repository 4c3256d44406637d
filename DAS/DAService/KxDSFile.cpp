/*
 * Stores unsigned integers and strings in a binary file and wraps the platform's file and folder
 * calls so that failures mostly come back as false with a log line. Typed reads collect their
 * bytes through ReadFully, and the string forms are built on the integer forms, so a string's
 * length prefix follows the same byte order and error handling. Many operations run inside
 * Guarded, which turns platform exceptions into the result; others catch for themselves in order
 * to add a path to the message. The static operations hold no state except one mutex, which makes
 * callers looking for a free file name take turns.
 */
#include "KxDSFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "KxApplication.h"
#include "KxDASLogger.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxIString.h"
#include "KxSleep.h"
#include "KxTimeAndDate.h"
#include "KxUTF8String.h"

namespace {

const char kEndOfFile[] = "end of file";
// The largest length that the 16-bit prefix can carry (0xFFFF).
const std::size_t kMaxString = 65535;
const KxErrorCode kDirectoryEvent = 0x315C0013;
const unsigned kComponent = 0x15C8000;

// Runs `body`; a platform exception is logged as `text` + its text at
// `severity` and gives false.
template <class Body>
bool Guarded(KxDASLogger::ErrorSeverity severity, const char* text, Body body) {
  try {
    return body();
  } catch (const KxFileException& e) {
    DAS_LOG(severity, text << e.what());
  } catch (const KxException& e) {
    DAS_LOG(severity, text << e.what());
  }
  return false;
}

}  // namespace

KxMutex KxDSFile::g_tMutex("");

// One platform read may deliver fewer bytes than asked for, so this loops until `bytes` have
// arrived. Bytes taken before a failure stay consumed; the position is not put back. Platform
// exceptions pass through to the Guarded call around it.
bool KxDSFile::ReadFully(char* buffer, std::size_t bytes) {
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = KxFile::Read(buffer + got, bytes - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool KxDSFile::Write(unsigned char value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to write UCHAR from file: ", [&] {
    KxFile::Write(reinterpret_cast<const char*>(&value), 1);
    return true;
  });
}

bool KxDSFile::Read(unsigned char& value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to read UCHAR from file: ", [&] {
    char byte;
    if (!ReadFully(&byte, 1)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read UCHAR from file: " << kEndOfFile);
      return false;
    }
    // Assigned only after the read succeeded, so a failed read leaves the caller's variable as it
    // was.
    value = static_cast<unsigned char>(byte);
    return true;
  });
}

bool KxDSFile::Write(unsigned short value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to write USHORT from file: ", [&] {
    // Shifting fixes the order on disk whatever the host's byte order: 0x1234 is stored as 12 34.
    const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    KxFile::Write(bytes, 2);
    return true;
  });
}

bool KxDSFile::Read(unsigned short& value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to read USHORT from file: ", [&] {
    unsigned char bytes[2];
    if (!ReadFully(reinterpret_cast<char*>(bytes), 2)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read USHORT from file: " << kEndOfFile);
      return false;
    }
    // The buffer is unsigned so that bytes from 0x80 up are not sign-extended: 12 34 gives 0x1200
    // | 0x34 = 0x1234.
    value = static_cast<unsigned short>((bytes[0] << 8) | bytes[1]);
    return true;
  });
}

bool KxDSFile::Write(UINT32 value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to write UIN32 from file: ", [&] {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
                           static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
    KxFile::Write(bytes, 4);
    return true;
  });
}

bool KxDSFile::Read(UINT32& value) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to read UIN32 from file: ", [&] {
    unsigned char bytes[4];
    if (!ReadFully(reinterpret_cast<char*>(bytes), 4)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read UIN32 from file: " << kEndOfFile);
      return false;
    }
    // The high bytes are widened before the shift; as a plain int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    value = (static_cast<UINT32>(bytes[0]) << 24) | (static_cast<UINT32>(bytes[1]) << 16) |
            (static_cast<UINT32>(bytes[2]) << 8) | bytes[3];
    return true;
  });
}

bool KxDSFile::Write(const std::string& value) {
  // Tested before anything is written, because a longer size would be cut to 16 bits by the cast
  // below and the prefix would no longer match the data.
  if (value.size() > kMaxString) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write string from file string longer than 65535 bytes");
    return false;
  }
  // The casts choose the overload and with it the width on disk. A size of 127 gives the single
  // byte 7F; 200 gives 80 00 C8. If the marker fails, && keeps the length from being written.
  bool prefixed = value.size() < 0x80 ? Write(static_cast<unsigned char>(value.size()))
                                      : Write(static_cast<unsigned char>(0x80)) &&
                                            Write(static_cast<unsigned short>(value.size()));
  if (!prefixed) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write string from file ");
    return false;
  }
  return Guarded(KxDASLogger::eSeverityError, "Failed to write string from file ", [&] {
    if (!value.empty()) KxFile::Write(value.data(), value.size());
    return true;
  });
}

bool KxDSFile::Read(std::string& value) {
  unsigned char first = 0;
  if (!Read(first)) return false;
  // Only 0x80 announces a 16-bit length. Any other first byte is itself the length, including 0x81
  // to 0xFF, which Write does not produce: 0x90 means 144 bytes.
  std::size_t length = first;
  if (first == 0x80) {
    unsigned short longLength = 0;
    if (!Read(longLength)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read string from file ");
      return false;
    }
    length = longLength;
  }
  return Guarded(KxDASLogger::eSeverityError, "Failed to read string from file ", [&] {
    // Strings of up to 131 bytes are read on the stack; longer ones get a heap buffer that is
    // released on each way out, exceptions included.
    char small[131];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    if (length > sizeof(small)) {
      large.reset(new char[length]);
      buffer = large.get();
    }
    if (!ReadFully(buffer, length)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read string from file " << kEndOfFile);
      return false;
    }
    // All `length` bytes have been consumed even when a zero byte cuts the result, so the next
    // read starts after the whole stored string. A zero length gives an empty string.
    value.assign(buffer, strnlen(buffer, length));
    return true;
  });
}

bool KxDSFile::SeekDSFile(ssize_t position) {
  return Guarded(KxDASLogger::eSeverityError, "Failed to seek file: ", [&] { return Seek(position, SEEK_SET); });
}

std::string& KxDSFile::AddBackslash(std::string& path) {
  // The empty test must come first, since back() needs a character. It also keeps an empty path
  // from turning into the root "/".
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string& KxDSFile::NormalizeFileName(std::string& name) {
  static const char kReplaced[] = "!\"#$%&'*+./:;=?@\\^`";
  for (char& c : name) {
    // strchr also finds the terminator of its own string, so without the first test a zero byte in
    // the name would be replaced too.
    if (c != '\0' && std::strchr(kReplaced, c)) c = '_';
  }
  return name;
}

void KxDSFile::ExtractFilename(const std::string& path, std::string& result) {
  std::size_t slash = path.rfind('/');
  // A path that ends in "/" gives an empty name.
  result = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool KxDSFile::MoveFile(const std::string& source, const std::string& destination) {
  return Guarded(KxDASLogger::eSeverityError, "File operation failed: ", [&] {
    KxFileSystem::Move(source, destination);
    return true;
  });
}

bool KxDSFile::ReplaceFile(const std::string& fileBak, const std::string& file) {
  try {
    // Comes before the backup is removed, so a missing `file` does not cost the existing backup.
    if (!KxFileSystem::Exists(file)) return true;
    KxFileSystem::RemoveIfExists(fileBak);
    KxFileSystem::Move(file, fileBak);
    return true;
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "File operation failed: " << file << ". " << e.what());
  }
  return false;
}

bool KxDSFile::RemoveFile(const std::string& file) {
  try {
    KxFileSystem::RemoveIfExists(file);
    return true;
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to delete file: " << file << ". " << e.what());
  }
  return false;
}

bool KxDSFile::CheckCreateFolder(const std::string& folder) {
  if (folder.empty()) return true;
  std::string path(folder);
  // Works on a copy, because AddBackslash changes its argument in place.
  AddBackslash(path);
  try {
    if (!KxFileSystem::Exists(path)) KxFileSystem::Mkdir(path, KxFileSystem::DIR_PERM);
    return true;
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Directory operation failed: " << e.what());
    // The event is added only when an application object exists; the log line above is written
    // either way.
    if (KxApplication* app = KxApplication::Itself()) {
      app->Log(kDirectoryEvent, kComponent, __FILE__, __LINE__, -1)
          << KxIString(makeWideString(e.what())) << std::ends;
    }
  }
  return false;
}

bool KxDSFile::CopyFile(const std::string& dst, const std::string& src, bool append) {
  KxFile source;
  KxFile destination;
  // Follows the open in progress, so that the one handler can name the right file.
  const std::string* opening = &src;
  try {
    // The source is opened first: if it is absent, "wb" has not yet emptied an existing
    // destination.
    source.Open(src, "rb");
    opening = &dst;
    destination.Open(dst, append ? "ab" : "wb");
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open file: " << *opening << ". " << e.what());
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = source.Read(buffer, sizeof(buffer));
    if (got <= 0) break;
    // Writes only the bytes just read, since the last block is normally shorter than the buffer.
    destination.Write(buffer, static_cast<std::size_t>(got));
  }
  source.Close();
  destination.Close();
  return true;
}

bool KxDSFile::DeleteAllFiles(const std::string& folder, const StringSet_t& exclude) {
  std::vector<KxPath> entries;
  try {
    KxFileSystem::GetFilesInDirectory(folder, entries);
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to get list of files in directory: " << folder << ". " << e.what());
    return false;
  }
  for (const KxPath& entry : entries) {
    // Plain joining without a separator, which is why `folder` has to end in "/": "d/" and "x.dat"
    // give "d/x.dat".
    std::string full = folder + entry.GetPath();
    if (KxFileSystem::IsDir(full)) continue;
    if (exclude.count(entry.GetPath()) || exclude.count(full)) continue;
    // A failure leaves two log lines, the cause from RemoveFile and the one here. Files removed
    // earlier in the loop stay removed.
    if (!RemoveFile(full)) {
      DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to delete file: " << full);
      return false;
    }
  }
  return true;
}

bool KxDSFile::DeleteAllFiles(const std::string& folder) { return DeleteAllFiles(folder, StringSet_t()); }

bool KxDSFile::GetFilesInDirectory(const std::string& dir, std::vector<KxPath>& files, bool sort) {
  try {
    KxFileSystem::GetFilesInDirectory(dir, files);
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to get list of files in directory: " << dir << ". " << e.what());
    return false;
  }
  // The platform leaves these out; the storage layer's counts include them.
  files.insert(files.begin(), {KxPath("."), KxPath("..")});
  if (sort) {
    // The two added entries take part in the sort, so they need not stay in front: "-a" sorts
    // before ".", as "-" is the smaller byte.
    std::sort(files.begin(), files.end(),
              [](const KxPath& a, const KxPath& b) { return a.GetPath() < b.GetPath(); });
  }
  return true;
}

bool KxDSFile::ShiftFiles(const std::string& fileTemp, const std::string& file, bool& noTemp) {
  return Guarded(KxDASLogger::eSeverityError, "File operation failed: ", [&] {
    // The old file goes first, whether or not a temporary file exists to take its place.
    if (KxFileSystem::Exists(file)) {
      KxFileSystem::RemoveIfExists(file);
      DAS_LOG(KxDASLogger::eSeverityDebug, "Removing file " << file);
    }
    if (KxFileSystem::Exists(fileTemp)) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Renaming file " << fileTemp << " to " << file);
      KxFileSystem::Move(fileTemp, file);
      // Set only once the move has succeeded; when a platform exception ends the call, `noTemp`
      // keeps the caller's value.
      noTemp = false;
      return true;
    }
    noTemp = true;
    return true;
  });
}

bool KxDSFile::GetUniqueFileName(const std::string& prefix, const std::string& suffix,
                                 const std::string& folderToUse, const std::string* folderToCheck,
                                 std::string& result) {
  // Held during the waits as well, so one caller with many clashes can delay the others by about
  // nine seconds.
  std::lock_guard<KxMutex> lock(g_tMutex);
  for (int attempt = 0;;) {
    // The time is read anew on each attempt; that is what makes the one-second wait lead to a
    // different name.
    result = prefix + KxTimeAndDate::Now().ToUtc().FormatTime("%Y%m%d%H%M%S") + "-" + suffix;
    std::string path = folderToUse + result;
    bool taken = KxFileSystem::Exists(path);
    if (!taken && folderToCheck && KxFileSystem::Exists(*folderToCheck + result)) {
      taken = true;
      // Only for the log line below, which should show the file that caused the clash.
      path = *folderToCheck + result;
    }
    if (!taken) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Created unique filename " << result);
      return true;
    }
    // The tenth clash returns at once, so there are at most nine waits.
    if (++attempt >= 10) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to create unique file name for ldif file in " << folderToUse);
      return false;
    }
    DAS_LOG(KxDASLogger::eSeverityDebug, "File " << path << " exist. Waiting for 1 second");
    KxSleep wait(1000);
    wait.Sleep();
  }
}
