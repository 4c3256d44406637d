/*
 * Implements KxDatabase in memory: category lookups read public maps that the test fills, while
 * the loading, file and index calls do nothing or return 0. The maps have no lock, so fill them
 * before other threads start looking up; only the call counter is atomic.
 */
#ifndef KXFAKEDATABASE_H
#define KXFAKEDATABASE_H

// A master database answering from maps, for tests and benchmarks of the
// category agent.

#include <atomic>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "KxDatabase.h"
#include "KxUrl.h"

namespace kxcattest {

// Answers Find by the URL's host, FindRegex by substrings of the unescaped
// text (in key order), GetRegexCategories with every regex category.
class FakeDatabase : public KxDatabase {
 public:
  explicit FakeDatabase(KxDDBType type = KX_DDB_TYPE_MAIN) : KxDatabase(type, false) {}
  std::map<std::string, KxCategoryListType> hosts;
  std::map<std::string, KxCategoryListType> regexes;
  std::atomic<int> finds{0};
  std::string dateText;  // what GetDate writes, when not empty

  void Initialize() override {}
  // Reads nothing and returns 0, the value of KxDbTransfer::SUCCEEDED.
  int Load(const std::string&, KxDBSaver&, KxDbTransferConfigurationCache*) override { return 0; }
  void Unload() override {}
  void Shutdown() override {}
  void SetInputEncryption(bool) override {}
  void SetObfuscation(bool) override {}
  const std::string& GetFilename() const override { return m_name; }
  void GetVersion(char*, unsigned short) override {}
  void GetDate(char* buffer, unsigned short size) override {
    // Cuts the text to fit and terminates it: "abcdef" with size 4 gives "abc". With an empty
    // dateText the buffer stays untouched.
    if (!dateText.empty() && buffer && size) std::snprintf(buffer, size, "%s", dateText.c_str());
  }
  void Find(const KxUrl& url, KxCategoryListType& categories, KxAttributeListType&) override {
    // Counted before the search, so a host that is not in the map counts too.
    ++finds;
    auto it = hosts.find(url.getHostname());
    // Appends, leaving categories the caller already collected in place.
    if (it != hosts.end()) categories.insert(categories.end(), it->second.begin(), it->second.end());
  }
  void FindRegex(const KxUrl& url, KxCategoryListType& categories) const override {
    // Every text found in the URL adds its ids, so an id listed under two matching texts appears
    // twice.
    for (const auto& [text, ids] : regexes) {
      if (url.getUnescapedUrl().find(text) != std::string::npos)
        categories.insert(categories.end(), ids.begin(), ids.end());
    }
  }
  void GetRegexCategories(KxCategoryListType& categories) const override {
    for (const auto& [text, ids] : regexes) categories.insert(categories.end(), ids.begin(), ids.end());
  }
  void GetCategoriesForIP(const KxUrl&, KxCategoryListType&) override {}
  void CloseFile() override {}
  void ReopenFile() override {}
  void CloseRenameAndReopen(const std::string&, const std::string&) override {}
  void DeleteIndexFiles() override {}
  void RenameIndexFiles() override {}
  std::uint32_t ReloadCategories(const std::string&, KxDBSaver&) override { return 0; }
  std::uint32_t ReloadProtocols(const std::string&, KxDBSaver&) override { return 0; }
  std::uint32_t ReloadValueClasses(const std::string&, KxDBSaver&) override { return 0; }
  void GetRTxUInfo(unsigned char&, std::uint32_t&, std::uint32_t&) override {}
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}

 private:
  std::string m_name = "fake";
};

}  // namespace kxcattest

#endif
