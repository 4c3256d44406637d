#ifndef RULEDESK_ENGINETESTSUPPORT_H
#define RULEDESK_ENGINETESTSUPPORT_H

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ApiIniParameters.h"
#include "KxFileSystem.h"
#include "LoopbackServer.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace enginetest {

// The sorted entry names of a directory.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(dir, names);
  std::vector<std::string> out;
  for (const KxPath& name : names) out.push_back(name.GetPath());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scripted categorisation engine on 127.0.0.2 (the client refuses
// "127.0.0.1") for the manager's tests. It records each request as
// "COMMAND argument" and answers CLOAD, LOAD and STAT with "status=ok", or
// with "status=corrupt" for a refused file. While it lives no name resolves
// (no test reaches DNS).
class FakeEngine {
 public:
  FakeEngine()
      : m_server(
            [this](std::string_view request, bool& close) {
              close = true;
              return Answer(std::string(request));
            },
            kxtest::LoopbackServer::LineRequestEnd, kAddress) {}

  static constexpr const char* kAddress = "127.0.0.2";

  std::string Port() const { return std::to_string(m_server.port()); }
  void Refuse(const std::string& file) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused.insert(file);
  }
  void Accept(const std::string& file) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused.erase(file);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

 private:
  std::string Answer(const std::string& request) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < request.size();) {
      std::size_t end = request.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      lines.push_back(request.substr(at, end - at));
      at = end + 2;
    }
    if (lines.size() < 2) return "\r\n\r\n";
    std::string argument = lines.size() > 2 ? lines[2].substr(lines[2].find('=') + 1) : "";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(lines[1] + (argument.empty() ? "" : " " + argument));
    const bool refused = m_refused.count(argument) != 0;
    return lines[0] + "\r\nstatus=" + (refused ? "corrupt" : "ok") + "\r\n\r\n";
  }

  kxnettest::ScopedResolver m_resolver;
  mutable std::mutex m_mutex;
  std::set<std::string> m_refused;
  std::vector<std::string> m_requests;
  kxtest::LoopbackServer m_server;  // last: stops before the rest goes
};

// The API server's settings from an ApiParameters.ini written into `dir`,
// which must be the working directory, installed as the process's instance
// while this object lives.
class IniSettings {
 public:
  IniSettings(const std::string& dir, const std::string& text) {
    kxtest::WriteFile(dir + "/ApiParameters.ini", "[Api]\n" + text);
    m_ini = std::make_unique<ApiIniParameters>("ApiParameters.ini");
    m_ini->ReadIniFile();
    m_slot = std::make_unique<kxtest::ScopedSingleton<ApiIniParameters>>(m_ini.get());
  }

 private:
  std::unique_ptr<ApiIniParameters> m_ini;
  std::unique_ptr<kxtest::ScopedSingleton<ApiIniParameters>> m_slot;
};

}  // namespace enginetest

#endif
