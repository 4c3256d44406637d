#include "CurlRequest.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Subprocess.h"

namespace kxtest {

namespace curl_request {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::atomic<int> g_sequence{0};

}  // namespace curl_request

CurlAnswer Curl(const std::string& dir, const std::string& url, const std::vector<std::string>& args) {
  // Several threads may ask at once: every call has files of its own.
  const std::string stem = dir + "/curl." + std::to_string(curl_request::g_sequence.fetch_add(1));
  const std::string bodyFile = stem + ".body";
  const std::string outFile = stem + ".out";
  std::vector<std::string> all = {"curl", "-sS", "--max-time", "20", "-o", bodyFile,
                                  "-w", "%{http_code} %{content_type}\\n"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  CurlAnswer answer;
  answer.exitCode = RunProgram(all, outFile);
  answer.body = curl_request::Slurp(bodyFile);
  std::istringstream out(curl_request::Slurp(outFile));
  std::string line;
  // curl's own error lines come first on the shared output; the figures last.
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    int code = 0;
    if (fields >> code) {
      answer.status = code;
      answer.contentType.clear();
      fields >> answer.contentType;
    }
  }
  std::remove(bodyFile.c_str());
  std::remove(outFile.c_str());
  return answer;
}

}  // namespace kxtest
