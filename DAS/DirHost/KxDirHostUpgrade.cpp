// The conversion of an older "das.ini" to the current key names.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "KxDirHost.h"
#include "KxFileSystem.h"

namespace kxdirhostupgrade {

// Matched by their exact text, so the spelling must stay as the old files have it. The index is
// shared with kNewComments. Entries 3 to 5 are removed where they stand and written again in front
// of converted keys.
const char* const kOldComments[6] = {
    "# Maximum amount of memory that Directory Agent can use",
    "# Path to the folder that Directory Agent should use to store directory service providers snapshot data",
    "# List of additional LDAP attibutes (separated by | ) that Directory Agent should request from directory "
    "service providers",
    "# Number of seconds that Directory Agent shall wait between reconnection to Synchronization Service",
    "# Number of times that Directory Agent shall retry connecting to Directory Server",
    "# Number of seconds that Directory Agent shall wait between reconnection to Directory Server"};
// A null entry removes the comment line. The texts end in a newline, unlike the old ones, because
// fputs adds none.
const char* const kNewComments[6] = {
    "# Maximum amount of memory in MB that Directory Agent can use\n",
    "# Path to the folder that Directory Agent should use to store Directory Server snapshot data\n", nullptr, nullptr,
    nullptr, nullptr};
// Paired by index with kNewParams. The last three are current names: a line that already has one
// is removed, so a converted old key is not followed by a second setting of the same name.
const char* const kOldParams[7] = {"IncludeAttributes",      "SyncServiceRetryDelay", "DirServiceRetryCount",
                                   "DirServiceRetryDelay",   "SyncServiceRetryInterval", "DirServerRetryCount",
                                   "DirServerRetryInterval"};
const char* const kNewParams[7] = {nullptr, "SyncServiceRetryInterval", "DirServerRetryCount", "DirServerRetryInterval",
                                   nullptr, nullptr, nullptr};

// Process-wide and never reset (so a second conversion in one process
// writes no moved comments), as the conversion has always behaved.
std::size_t tParamComment = 3;
// Index of the first key that takes a moved comment, and the one that gets an empty line in front
// of it.
const std::size_t tParamStart = 1;

constexpr const char kIni[] = "das.ini";
constexpr const char kNew[] = "das.ini.7.6";
constexpr const char kOld[] = "das.ini.7.5";

int Fail(int code, const std::string& message) {
  std::cerr << message << "\n\n";
  return code;
}

}  // namespace kxdirhostupgrade

namespace kup = kxdirhostupgrade;

// For " \tKey=1" and the key "Key", the blanks take `pos` to 2 and the three matching characters
// take it to 5. The scan cannot pass the end of the line, because its NUL differs from the key's
// next character. Without a match `pos` is of no use to the caller.
bool KxDirHost::FindParam(const char* buffer, const char* key, std::size_t& pos) const {
  pos = 0;
  while (buffer[pos] == ' ' || buffer[pos] == '\t') ++pos;
  if (buffer[pos] == '#') return false;
  std::size_t k = 0;
  while (key[k] != '\0' && buffer[pos] == key[k]) {
    ++pos;
    ++k;
  }
  return key[k] == '\0';
}

// The first character of `comment` is not compared; the line's "#" stands for it. An empty
// `comment` matches whatever the line holds.
bool KxDirHost::FindComment(const char* buffer, const char* comment, bool& isComment) const {
  isComment = buffer[0] == '#';
  if (comment[0] == '\0') return true;
  if (!isComment) return false;
  for (std::size_t i = 1; comment[i] != '\0'; ++i)
    if (buffer[i] != comment[i]) return false;  // a line that ends first meets its NUL here
  return true;
}

// Copies "das.ini" line by line into "das.ini.7.6", changing it on the way, and swaps the names
// only after the whole copy. Until then the old file stays as it was, so a failure while copying
// leaves it in place.
int KxDirHost::UpgradeIniFile76() {
  std::FILE* in = std::fopen(kup::kIni, "r");
  if (!in) return kup::Fail(-3, std::string("Can't open ") + kup::kIni + " file.");
  std::FILE* out = std::fopen(kup::kNew, "w");
  if (!out) {
    std::fclose(in);
    return kup::Fail(-4, std::string("Can't open ") + kup::kNew + " file.");
  }
  auto closeBoth = [&] {
    std::fclose(in);
    std::fclose(out);
  };
  auto writeFailure = [&](int error) {
    closeBoth();
    return kup::Fail(-5, std::string("Failed to write parameter to ") + kup::kNew + " file (" + std::to_string(error) +
                             ").");
  };
  std::string line(65535, '\0');
  char* const buffer = line.data();
  // Any value above 2 works: it keeps an empty first line from counting as a repeated one.
  std::size_t prevLen = 1000;
  while (std::fgets(buffer, static_cast<int>(line.size()), in)) {
    const std::size_t len = std::strlen(buffer);
    // The length includes the line end, so an empty line has 1 for "\n" or 2 for "\r\n". A run of
    // them shrinks to its first.
    if (len <= 2 && prevLen <= 2) continue;

    bool isComment = false;
    int comment = -1;
    for (int i = 0; i < 6 && comment < 0; ++i)
      if (FindComment(buffer, kup::kOldComments[i], isComment)) comment = i;
    if (comment >= 0) {
      if (kup::kNewComments[comment]) {
        if (std::fputs(kup::kNewComments[comment], out) == EOF) {
          closeBoth();
          return kup::Fail(-5, std::string("Failed to write comment to ") + kup::kNew + " file.");
        }
        prevLen = len;
      } else {
        // A removed line counts as an empty one, so an empty line right after it goes too.
        prevLen = 1;
      }
      continue;
    }
    if (buffer[0] == '#' || len <= 1) {
      std::fputs(buffer, out);
      prevLen = len;
      continue;
    }

    std::size_t pos = 0;
    int param = -1;
    for (int j = 0; j < 7 && param < 0; ++j)
      if (FindParam(buffer, kup::kOldParams[j], pos)) param = j;
    if (param < 0) {
      std::fputs(buffer, out);
      prevLen = len;
      continue;
    }
    prevLen = 1;
    if (!kup::kNewParams[param]) continue;
    // The moved comments are handed out in the order 3, 4, 5 to the converted keys as they come,
    // whatever the key. Once the counter reaches 6, neither a comment nor the extra empty line is
    // written.
    if (kup::tParamComment <= 5 && static_cast<std::size_t>(param) >= kup::tParamStart) {
      errno = 0;
      bool written = true;
      if (static_cast<std::size_t>(param) == kup::tParamStart) written = std::fputs("\n", out) != EOF;
      written = written && std::fputs(kup::kOldComments[kup::tParamComment], out) != EOF &&
                std::fputs("\n", out) != EOF;
      if (!written && errno != 0) return writeFailure(errno);
      ++kup::tParamComment;
    }
    // For "  SyncServiceRetryDelay=30" `pos` is 23 and the old name has 21 characters, which
    // leaves the 2 blanks to copy.
    const std::size_t leading = pos - std::strlen(kup::kOldParams[param]);
    if (leading > 0 && std::fwrite(buffer, 1, leading, out) == 0) return writeFailure(1);
    if (std::fputs(kup::kNewParams[param], out) == EOF) return writeFailure(1);
    errno = 0;
    // The rest of the line goes out unchanged, here "=30" and the line end. As the key test is a
    // prefix test, the tail of a longer key is kept too.
    if (std::fputs(buffer + pos, out) == EOF && errno != 0) return writeFailure(errno);
    prevLen = len;
  }
  // fgets returns null both at the end of the file and on an error; only ferror tells a complete
  // copy from a broken one.
  if (std::ferror(in)) {
    closeBoth();
    return kup::Fail(-4, std::string("Failed to read from ") + kup::kIni + " file.");
  }
  closeBoth();

  // The converted file keeps the old one's permissions: it holds the same
  // secrets.
  try {
    struct stat64 status {};
    // The mode is set before the moves, so the file already has it when it takes the name
    // "das.ini". The mask drops the file type bits.
    KxFileSystem::Stat(kup::kIni, status);
    KxFileSystem::ChangeMode(kup::kNew, status.st_mode & 07777);
  } catch (const std::exception&) {
    // A file we just wrote and read: nothing better to do than go on.
  }
  try {
    KxFileSystem::RemoveIfExists(kup::kOld);
  } catch (...) {
    return kup::Fail(-6, std::string("Failed to remove ") + kup::kOld + " file.");
  }
  try {
    KxFileSystem::Move(kup::kIni, kup::kOld);
  } catch (...) {
    return kup::Fail(-6, std::string("Failed to rename ") + kup::kIni + " file to " + kup::kOld + ".");
  }
  try {
    // If this move fails, the old text is in "das.ini.7.5" and the converted one still in
    // "das.ini.7.6".
    KxFileSystem::Move(kup::kNew, kup::kIni);
  } catch (...) {
    return kup::Fail(-7, std::string("Failed to rename ") + kup::kNew + " file to " + kup::kIni + ".");
  }
  return 0;
}

// 3 is the starting value, the index of the first moved comment.
void KxDirHost::ResetUpgradeCounters() { kup::tParamComment = 3; }
