/*
 * Resolves an "xml:" name to a parsed catalog, reading a file only until it has loaded once. Load
 * strips the scheme and the optional query, then looks up the canonical path in a process-wide map
 * guarded by g_mutex.
 */
#include "MessageCatalogLoader.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "BasicException.h"
#include "SysFunctions.h"

namespace kstr {
namespace framework {
namespace {

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<const MessageCatalog>>& Catalogs() {
  static auto* catalogs = new std::map<std::string, std::unique_ptr<const MessageCatalog>>;  // never destroyed: pointers outlive exit
  return *catalogs;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SysException("open(" + path + ")", errno);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const MessageCatalog* MessageCatalogLoader::Load(const std::string& name) {
  static const std::string scheme = "xml:";
  if (name.compare(0, scheme.size(), scheme) != 0) throw std::invalid_argument("unknown catalog scheme: " + name);
  std::string path = name.substr(scheme.size());
  // For "xml:cat.xml?global", path is "cat.xml?global" and query is 7, which leaves "cat.xml".
  const std::size_t query = path.find('?');
  if (query != std::string::npos) {
    if (path.substr(query + 1) != "global") throw std::invalid_argument("unknown catalog option: " + name);
    path.resize(query);
  }
  const std::string key = CanonicalizePath(path);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& catalogs = Catalogs();
  auto it = catalogs.find(key);
  if (it == catalogs.end()) {
    // Parsing under the lock keeps two threads from loading the same file twice. A throw comes
    // before emplace, so nothing is cached and a later call tries again.
    auto catalog = std::make_unique<const MessageCatalog>(MessageCatalog::Parse(ReadAll(key)));
    it = catalogs.emplace(key, std::move(catalog)).first;
  }
  return it->second.get();
}

}  // namespace framework
}  // namespace kstr
