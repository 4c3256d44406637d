#include "TransactionJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

#include "KxCRC.h"
#include "KxException.h"
#include "KxFileLock.h"
#include "KxFileSystem.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

namespace transactionjournal {

const char kCommitPrefix[] = "RuleDesk.commit.";
const char kCheckinPrefix[] = "RuleDesk.checkin.";
const char kDamagedPrefix[] = "RuleDesk.damaged.";
const char kIdsFile[] = "RuleDesk.txids";
const char kLogonsFile[] = "RuleDesk.logons";
const char kTempMark[] = ".tmp";  // WriteFileAtomically's temporary files: "<name>.tmpXXXXXX"
const char kSequenceWord[] = "seq ";
const char kListPrefix[] = "RuleDesk.";  // a list's name in its damaged copy: the file's name after it
const char kLockSuffix[] = ".lock";
const std::uint32_t kEditedOp = 2;  // a change record's operation "edited"

std::string Dir(const std::string& directory) { return directory.empty() ? "." : directory; }

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// Ids are generated UIDs; anything that could leave the directory is not one.
bool SafeId(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '{' || c == '}' || c == '.';
  }) && id != "." && id != "..";
}

// A logon key: "host:port/" and hex digits, one line.
bool SafeLogon(const std::string& key) {
  if (key.empty() || key.size() > 400) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The records of a commit file: an optional "seq <n>" line, then per
// request "<type> <length>\n", the body and "\n". False when damaged.
bool Parse(const std::string& text, std::uint64_t& sequence, TransactionJournal::Requests_t& requests) {
  std::size_t at = 0;
  sequence = 0;
  if (text.compare(0, std::strlen(kSequenceWord), kSequenceWord) == 0) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string::npos) return false;
    std::istringstream head(text.substr(std::strlen(kSequenceWord), eol - std::strlen(kSequenceWord)));
    std::string rest;
    if (!(head >> sequence) || (head >> rest) || sequence == 0) return false;
    at = eol + 1;
  }
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    std::istringstream head(text.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
    int type = -1;
    std::size_t length = 0;
    // The body and its "\n" must fit in what is left; a length read from
    // "-1" wraps to the largest value and must not wrap back under it.
    if (eol == std::string::npos || !(head >> type >> length) || length >= text.size() - (eol + 1) ||
        text[eol + 1 + length] != '\n') {
      return false;
    }
    requests.emplace_back(static_cast<ApiDefinitions::eREQUEST_TYPES_t>(type), text.substr(eol + 1, length));
    at = eol + 1 + length + 1;
  }
  return true;
}

// Errors of the folder as a whole (it is full, read-only, immutable, gone,
// or its disk fails), not of one file in it.
bool FolderRefuses(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each digest names an edit record of the check-in, once.
bool DigestsMatchEdits(const TransactionJournal::Checkin& checkin) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> edits;
  for (const TransactionJournal::Checkin::Change& c : checkin.changes) {
    if (c.op == kEditedOp) edits.emplace(c.type, c.object);
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const TransactionJournal::Checkin::Digest& d : checkin.digests) {
    if (!edits.count({d.type, d.object}) || !seen.emplace(d.type, d.object).second) return false;
  }
  return true;
}

// The CRC-32 of a check-in record's text, as its end line writes it.
std::string CheckinSum(const std::string& text, std::size_t length) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(KxCRC::Crc32Buffer(text.data(), length)));
  return hex;
}

// A check-in file: "after <n>", then "change <op> <type> <object>" per
// record, "digest <type> <object> <sha-256 hex>" per edited object (none
// in records written before digests were kept), "result <code>
// <length>\n<text>\n" per command, and last "end <changes> <digests>
// <results> <crc>": the counts and the CRC-32 (8 lower-case hex digits) of
// every byte before that line. A record cut at a line end or changed in a
// byte does not read as whole. False when damaged, with `why`.
bool ParseCheckin(const std::string& text, TransactionJournal::Checkin& checkin, std::string& why) {
  std::size_t at = 0;
  bool seenAfter = false;
  why = "its records do not add up";
  while (at < text.size()) {
    const std::size_t begin = at;
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return false;
    std::istringstream line(text.substr(at, eol - at));
    std::string word;
    line >> word;
    at = eol + 1;
    std::string rest;
    if (word == "end" && seenAfter) {
      std::size_t changes = 0, digests = 0, results = 0;
      std::string sum;
      if (!(line >> changes >> digests >> results >> sum) || (line >> rest) || at != text.size() ||
          changes != checkin.changes.size() || digests != checkin.digests.size() ||
          results != checkin.results.size() || sum != CheckinSum(text, begin)) {
        why = "its end line does not match its records";
        return false;
      }
      return DigestsMatchEdits(checkin);
    }
    if (word == "after" && !seenAfter) {
      if (!(line >> checkin.after) || (line >> rest)) return false;
      seenAfter = true;
    } else if (word == "change" && seenAfter) {
      TransactionJournal::Checkin::Change c{};
      if (!(line >> c.op >> c.type >> c.object) || (line >> rest)) return false;
      checkin.changes.push_back(c);
    } else if (word == "digest" && seenAfter) {
      TransactionJournal::Checkin::Digest d{};
      if (!(line >> d.type >> d.object >> d.sha256) || (line >> rest) || !IsSha256Hex(d.sha256)) return false;
      checkin.digests.push_back(std::move(d));
    } else if (word == "result" && seenAfter) {
      int code = 0;
      std::size_t length = 0;
      if (!(line >> code >> length) || (line >> rest) || length >= text.size() - at || text[at + length] != '\n') {
        return false;
      }
      checkin.results.emplace_back(code, text.substr(at, length));
      at += length + 1;
    } else {
      return false;
    }
  }
  // Cut short, or written before records had their end line.
  if (seenAfter) why = "it has no end line";
  return false;
}

}  // namespace transactionjournal

TransactionJournal::TransactionJournal(std::string directory)
    : m_directory(std::move(directory)),
      m_ids{transactionjournal::kIdsFile, &transactionjournal::SafeId, {}},
      m_logons{transactionjournal::kLogonsFile, &transactionjournal::SafeLogon, {}} {}

std::string TransactionJournal::Where() const {
  return "RuleDesk's folder " + (m_directory.empty() ? KxFileSystem::GetCanonicalPath(KxPath(".")) : m_directory);
}

TransactionJournal::Unwritable TransactionJournal::Refused(const KxFileException& e) const {
  const bool full = e.Error() == ENOSPC || e.Error() == EDQUOT;
  const std::string cause = full ? "no space left in " + Where()
                                 : "cannot write in " + Where() + " (" + std::strerror(e.Error()) + ")";
  const bool tell = m_refusals.Failed(full ? "full" : std::strerror(e.Error())).tell;
  DIAG_LOG(m_logger, tell ? LV_ERROR : LV_DEBUG,
           "Cannot record in the journal: " << cause << " [" << e.what()
                                            << "]; what needs a record is refused until the folder takes writes");
  return Unwritable(cause, e.Error());
}

void TransactionJournal::Written(const std::function<bool()>& write) const {
  bool wrote = false;
  try {
    wrote = write();
  } catch (const Unwritable&) {
    throw;
  } catch (const KxFileException& e) {
    if (!transactionjournal::FolderRefuses(e.Error())) throw;
    throw Refused(e);
  }
  if (wrote && m_refusals.Succeeded()) DIAG_LOG(m_logger, LV_INFO, Where() << " takes records again");
}

std::string TransactionJournal::CommitPath(const std::string& id) const {
  return m_directory + transactionjournal::kCommitPrefix + id;
}

std::string TransactionJournal::CheckinPath(const std::string& id) const {
  return m_directory + transactionjournal::kCheckinPrefix + id;
}

void TransactionJournal::Open() {
  DIR* dir = ::opendir(transactionjournal::Dir(m_directory).c_str());
  if (dir == nullptr) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot read the journal directory " << transactionjournal::Dir(m_directory) << ": "
                                                                       << std::strerror(errno));
    return;
  }
  std::vector<std::string> temporary;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!transactionjournal::StartsWith(name, "RuleDesk.")) continue;
    if (name.find(transactionjournal::kTempMark) != std::string::npos) {
      temporary.push_back(name);
    } else if (transactionjournal::StartsWith(name, transactionjournal::kCheckinPrefix)) {
      // Its commit was removed and a kill came before the check-in record went.
      const std::string id = name.substr(std::strlen(transactionjournal::kCheckinPrefix));
      if (::access(CommitPath(id).c_str(), F_OK) != 0 && errno == ENOENT) temporary.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : temporary) {
    if (::unlink((m_directory + name).c_str()) == 0) {
      DIAG_LOG(m_logger, LV_WARN, "Removed the temporary journal file " << name << " an earlier run left");
    } else {
      DIAG_LOG(m_logger, LV_ERROR, "Cannot remove the temporary journal file " << name << ": " << std::strerror(errno));
    }
  }
  // The numbers go on from the highest found (damaged files give none).
  std::uint64_t highest = 0;
  DIR* again = ::opendir(transactionjournal::Dir(m_directory).c_str());
  if (again == nullptr) return;
  while (dirent* entry = ::readdir(again)) {
    const std::string name = entry->d_name;
    if (!transactionjournal::StartsWith(name, transactionjournal::kCommitPrefix)) continue;
    std::string text;
    std::uint64_t sequence = 0;
    Requests_t requests;
    if (transactionjournal::ReadWhole(m_directory + name, text) &&
        transactionjournal::Parse(text, sequence, requests)) {
      highest = std::max(highest, sequence);
    }
  }
  ::closedir(again);
  m_nextSequence = highest + 1;
}

void TransactionJournal::WriteCommit(const std::string& id, const Requests_t& requests) {
  if (!transactionjournal::SafeId(id)) throw KxFileException("Cannot journal transaction " + id + ": not a transaction id");
  std::string data = transactionjournal::kSequenceWord + std::to_string(m_nextSequence.fetch_add(1)) + "\n";
  for (const auto& request : requests) {
    data += std::to_string(static_cast<int>(request.first)) + " " + std::to_string(request.second.size()) + "\n";
    data += request.second;
    data += "\n";
  }
  const std::string path = CommitPath(id);
  Written([&] {
    KxFileSystem::WriteFileUnsynced(KxPath(path), data, 0600);
    try {
      KxFileSystem::SyncDirectoryOf(KxPath(path));
    } catch (const KxFileException& e) {
      // The record is in place but the folder did not take it for sure:
      // the caller tells its client the commit was not made, so the next
      // start must not find it. A kill before the removal leaves a commit
      // whose client had no answer, which a replay may make.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // It stays, and the next start replays it: answered as recorded.
        const int error = errno;
        DIAG_LOG(m_logger, LV_ERROR, "Journal of transaction " << id << ": its record is in place but the folder "
                                     << "could not be synced (" << e.what() << ") nor the record removed ("
                                     << std::strerror(error) << "); it is kept as recorded");
        return true;
      }
      try {
        KxFileSystem::SyncDirectoryOf(KxPath(path));
      } catch (const KxFileException&) {
        // The removal is seen by every later read; only a crash of the
        // machine may bring the record back.
      }
      throw;
    }
    return true;
  });
}

void TransactionJournal::RemoveFile(const std::string& path, const std::string& id) const noexcept {
  try {
    Written([&] {
      if (::unlink(path.c_str()) == 0) {
        KxFileSystem::SyncDirectoryOf(KxPath(m_directory + transactionjournal::kIdsFile));
        return true;
      }
      if (errno == ENOENT) return false;
      const int error = errno;
      throw KxFileException("Cannot remove the journal file " + path + ": " + std::strerror(error), error);
    });
  } catch (const Unwritable&) {
    // Told by the record; a commit file left is replayed, a check-in record
    // left is removed, at the next start.
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Journal of transaction " << id << ": " << e.what());
  }
}

void TransactionJournal::RemoveCommit(const std::string& id) noexcept {
  if (!transactionjournal::SafeId(id)) return;
  // The commit first: a check-in record left alone is removed at Open, while
  // a commit left without its record would be made again.
  RemoveFile(CommitPath(id), id);
  RemoveFile(CheckinPath(id), id);
}

void TransactionJournal::RemoveCheckin(const std::string& id) noexcept {
  if (transactionjournal::SafeId(id)) RemoveFile(CheckinPath(id), id);
}

void TransactionJournal::WriteCheckin(const std::string& id, const Checkin& checkin) {
  if (!transactionjournal::SafeId(id)) throw KxFileException("Cannot journal transaction " + id + ": not a transaction id");
  // What could not be read back would have the commit made again.
  if (!transactionjournal::DigestsMatchEdits(checkin) ||
      !std::all_of(checkin.digests.begin(), checkin.digests.end(),
                   [](const Checkin::Digest& d) { return transactionjournal::IsSha256Hex(d.sha256); })) {
    throw KxFileException("Cannot journal the check-in of transaction " + id + ": a digest names no edit");
  }
  std::string data = "after " + std::to_string(checkin.after) + "\n";
  for (const Checkin::Change& c : checkin.changes) {
    data += "change " + std::to_string(c.op) + " " + std::to_string(c.type) + " " + std::to_string(c.object) + "\n";
  }
  for (const Checkin::Digest& d : checkin.digests) {
    data += "digest " + std::to_string(d.type) + " " + std::to_string(d.object) + " " + d.sha256 + "\n";
  }
  for (const auto& result : checkin.results) {
    data += "result " + std::to_string(result.first) + " " + std::to_string(result.second.size()) + "\n";
    data += result.second;
    data += "\n";
  }
  data += "end " + std::to_string(checkin.changes.size()) + " " + std::to_string(checkin.digests.size()) + " " +
          std::to_string(checkin.results.size()) + " " + transactionjournal::CheckinSum(data, data.size()) + "\n";
  Written([&] {
    KxFileSystem::WriteFileAtomically(KxPath(CheckinPath(id)), data, 0600);
    return true;
  });
}

bool TransactionJournal::ReadCheckin(const std::string& id, Checkin& checkin) const {
  checkin = Checkin();
  if (!transactionjournal::SafeId(id)) return false;
  std::string text;
  if (!transactionjournal::ReadWhole(CheckinPath(id), text)) {
    if (errno != ENOENT) {
      DIAG_LOG(m_logger, LV_ERROR, "Cannot read the check-in record of transaction " << id << ": " << std::strerror(errno));
    }
    return false;
  }
  std::string why;
  if (transactionjournal::ParseCheckin(text, checkin, why)) return true;
  checkin = Checkin();
  MoveAside(transactionjournal::kCheckinPrefix + id, "checkin." + id, why,
            "whether the broker has its commit is not known, the commit is made again");
  return false;
}

void TransactionJournal::MoveAside(const std::string& name, const std::string& id, const std::string& why,
                                   const char* consequence) const {
  const std::string aside = transactionjournal::kDamagedPrefix + id;
  DIAG_LOG(m_logger, LV_ERROR, "Journal file " << name << " is damaged (" << why << "): " << consequence << ";"
                                               << " moved aside to " << aside);
  try {
    KxFileSystem::Move(KxPath(m_directory + name), KxPath(m_directory + aside));
    KxFileSystem::SyncDirectoryOf(KxPath(m_directory + transactionjournal::kIdsFile));
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot move journal file " << name << " aside: " << e.what());
  }
}

std::vector<TransactionJournal::Commit> TransactionJournal::Commits() const {
  // Files without a number (written before there was one) first, by time.
  typedef std::tuple<std::uint64_t, std::int64_t, std::string> Key;
  std::vector<std::pair<Key, Commit>> found;
  DIR* dir = ::opendir(transactionjournal::Dir(m_directory).c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!transactionjournal::StartsWith(name, transactionjournal::kCommitPrefix)) continue;
    if (name.find(transactionjournal::kTempMark) != std::string::npos) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string id = name.substr(std::strlen(transactionjournal::kCommitPrefix));
    if (!transactionjournal::SafeId(id)) continue;
    std::string text;
    struct stat st;
    if (::stat((m_directory + name).c_str(), &st) != 0) continue;  // gone meanwhile: applied
    if (!transactionjournal::ReadWhole(m_directory + name, text)) {
      DIAG_LOG(m_logger, LV_ERROR, "Cannot read journal file " << name << ": " << std::strerror(errno));
      continue;
    }
    Commit commit{id, {}};
    std::uint64_t sequence = 0;
    if (!transactionjournal::Parse(text, sequence, commit.requests)) {
      MoveAside(name, id, "its records do not add up", "its commit cannot be replayed");
      continue;
    }
    const std::int64_t time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    found.emplace_back(Key(sequence, sequence == 0 ? time : 0, id), std::move(commit));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Commit> commits;
  for (auto& entry : found) commits.push_back(std::move(entry.second));
  return commits;
}

// The list's lock in this process and across processes, in that order.
class TransactionJournal::ListLock {
 public:
  ListLock(const TransactionJournal& journal, const List& list)
      : m_local(list.lock), m_files(journal.m_directory + list.file + transactionjournal::kLockSuffix) {}

 private:
  std::lock_guard<std::mutex> m_local;
  KxFileLock m_files;
};

void TransactionJournal::MoveListAside(const List& list, const std::string& why) const {
  const std::string base = std::string(transactionjournal::kDamagedPrefix) +
                           (list.file + std::strlen(transactionjournal::kListPrefix)) + ".";
  std::string aside;
  for (unsigned n = 1;; ++n) {
    aside = base + std::to_string(n);
    if (::access((m_directory + aside).c_str(), F_OK) != 0) break;
  }
  DIAG_LOG(m_logger, LV_ERROR, "Journal file " << list.file << " is damaged (" << why << "): moved aside to " << aside
                                               << "; the entries that could be read are kept");
  try {
    KxFileSystem::Move(KxPath(m_directory + list.file), KxPath(m_directory + aside));
  } catch (const std::exception& e) {
    // Read as empty, its entries would be dropped at the next change.
    const auto* file = dynamic_cast<const KxFileException*>(&e);
    throw KxFileException(std::string("Cannot move the damaged journal file ") + list.file + " aside: " + e.what(),
                          file != nullptr ? file->Error() : 0);
  }
}

std::vector<std::string> TransactionJournal::ReadLocked(const List& list) const {
  std::vector<std::string> entries;
  std::string text;
  const std::string path = m_directory + list.file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string unreadable;
  if (fd < 0) {
    if (errno == ENOENT) return entries;
    unreadable = std::strerror(errno);
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        unreadable = std::strerror(errno);
        break;
      }
    }
    ::close(fd);
  }
  if (!unreadable.empty()) {
    MoveListAside(list, "it cannot be read: " + unreadable);
    return entries;
  }
  // A last line without its end was cut short: not an entry.
  bool damaged = !text.empty() && text.back() != '\n';
  if (damaged) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (list.valid(line)) {
      entries.push_back(line);
    } else {
      damaged = true;
    }
  }
  if (damaged) {
    MoveListAside(list, "a line is no entry");
    Write(list, entries);
  }
  return entries;
}

std::vector<std::string> TransactionJournal::Read(const List& list) const {
  ListLock lock(*this, list);
  return ReadLocked(list);
}

void TransactionJournal::Write(const List& list, const std::vector<std::string>& entries) const {
  std::string data;
  for (const std::string& entry : entries) data += entry + "\n";
  KxFileSystem::WriteFileAtomically(KxPath(m_directory + list.file), data, 0600);
}

void TransactionJournal::Add(List& list, const std::string& entry) {
  if (!list.valid(entry)) throw KxFileException(std::string("Cannot record \"") + entry + "\" in " + list.file);
  Written([&] {
    ListLock lock(*this, list);
    std::vector<std::string> entries = ReadLocked(list);
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return false;
    entries.push_back(entry);
    Write(list, entries);
    return true;
  });
}

void TransactionJournal::Remove(List& list, const std::string& entry) {
  Written([&] {
    ListLock lock(*this, list);
    std::vector<std::string> entries = ReadLocked(list);
    const auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) return false;
    entries.erase(it);
    Write(list, entries);
    return true;
  });
}

void TransactionJournal::AddRegisteredId(const std::string& id) { Add(m_ids, id); }

void TransactionJournal::RemoveRegisteredId(const std::string& id) { Remove(m_ids, id); }

std::vector<std::string> TransactionJournal::RegisteredIds() const { return Read(m_ids); }

void TransactionJournal::AddLogon(const std::string& key) { Add(m_logons, key); }

void TransactionJournal::RemoveLogon(const std::string& key) { Remove(m_logons, key); }

std::vector<std::string> TransactionJournal::Logons() const { return Read(m_logons); }
