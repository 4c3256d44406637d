#include "TransactionJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "KxException.h"
#include "KxFileSystem.h"

namespace transactionjournal {

const char kCommitPrefix[] = "RuleDesk.commit.";
const char kIdsFile[] = "RuleDesk.txids";

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Ids are generated UIDs; anything that could leave the directory is not one.
bool SafeId(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '{' || c == '}' || c == '.';
  }) && id != "." && id != "..";
}

}  // namespace transactionjournal

TransactionJournal::TransactionJournal(std::string directory) : m_directory(std::move(directory)) {}

std::string TransactionJournal::CommitPath(const std::string& id) const {
  return m_directory + transactionjournal::kCommitPrefix + id;
}

// One record per request: "<type> <length>\n" then the body and "\n".
void TransactionJournal::WriteCommit(const std::string& id, const Requests_t& requests) {
  if (!transactionjournal::SafeId(id)) throw KxFileException("Cannot journal transaction " + id + ": not a transaction id");
  std::string data;
  for (const auto& request : requests) {
    data += std::to_string(static_cast<int>(request.first)) + " " + std::to_string(request.second.size()) + "\n";
    data += request.second;
    data += "\n";
  }
  KxFileSystem::WriteFileAtomically(KxPath(CommitPath(id)), data, 0600);
}

void TransactionJournal::RemoveCommit(const std::string& id) noexcept {
  if (!transactionjournal::SafeId(id)) return;
  if (::unlink(CommitPath(id).c_str()) == 0) KxFileSystem::SyncDirectoryOf(KxPath(CommitPath(id)));
}

std::vector<TransactionJournal::Commit> TransactionJournal::Commits() const {
  std::vector<std::pair<std::int64_t, Commit>> found;
  DIR* dir = ::opendir(m_directory.empty() ? "." : m_directory.c_str());
  if (dir == nullptr) return {};
  const std::string prefix = transactionjournal::kCommitPrefix;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (!transactionjournal::SafeId(id) || id.find(".tmp") != std::string::npos) continue;
    std::string text;
    struct stat st;
    if (::stat((m_directory + name).c_str(), &st) != 0 || !transactionjournal::ReadWhole(m_directory + name, text)) {
      continue;
    }
    Commit commit{id, {}};
    std::size_t at = 0;
    bool whole = true;
    while (at < text.size()) {
      const std::size_t eol = text.find('\n', at);
      std::istringstream head(text.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
      int type = -1;
      std::size_t length = 0;
      // The body and its "\n" must fit in what is left; a length read from
      // "-1" wraps to the largest value and must not wrap back under it.
      if (eol == std::string::npos || !(head >> type >> length) || length >= text.size() - (eol + 1)) {
        whole = false;
        break;
      }
      commit.requests.emplace_back(static_cast<ApiDefinitions::eREQUEST_TYPES_t>(type), text.substr(eol + 1, length));
      at = eol + 1 + length + 1;
    }
    if (whole) found.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                  std::move(commit));
  }
  ::closedir(dir);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Commit> commits;
  for (auto& entry : found) commits.push_back(std::move(entry.second));
  return commits;
}

std::vector<std::string> TransactionJournal::ReadIds() const {
  std::string text;
  std::vector<std::string> ids;
  if (!transactionjournal::ReadWhole(m_directory + transactionjournal::kIdsFile, text)) return ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (transactionjournal::SafeId(line)) ids.push_back(line);
  }
  return ids;
}

void TransactionJournal::WriteIds(const std::vector<std::string>& ids) {
  std::string data;
  for (const std::string& id : ids) data += id + "\n";
  KxFileSystem::WriteFileAtomically(KxPath(m_directory + transactionjournal::kIdsFile), data, 0600);
}

void TransactionJournal::AddRegisteredId(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_idsLock);
  std::vector<std::string> ids = ReadIds();
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  WriteIds(ids);
}

void TransactionJournal::RemoveRegisteredId(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_idsLock);
  std::vector<std::string> ids = ReadIds();
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  ids.erase(it);
  WriteIds(ids);
}

std::vector<std::string> TransactionJournal::TakeRegisteredIds() {
  std::lock_guard<std::mutex> lock(m_idsLock);
  std::vector<std::string> ids = ReadIds();
  if (!ids.empty()) WriteIds({});
  return ids;
}
