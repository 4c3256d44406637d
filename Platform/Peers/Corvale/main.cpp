// Stand-in for the replication tool: appends its arguments as one line to
// "Corvale.log" beside it, then exits with the first code listed in
// "Corvale.codes" beside it (one per line, consumed), or 0 without one.
// Runs of the broker's three checks may overlap: both files are updated
// under an exclusive lock of the codes file's directory entry lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string DirectoryOf(const char* self) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, n) : std::string(self);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = DirectoryOf(argv[0]);
  const int lock = open((dir + "/Corvale.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  {
    std::ofstream log(dir + "/Corvale.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
  }
  int code = 0;
  const std::string codesPath = dir + "/Corvale.codes";
  std::ifstream codes(codesPath);
  if (codes) {
    std::string first;
    std::getline(codes, first);
    std::stringstream rest;
    rest << codes.rdbuf();
    codes.close();
    if (!first.empty()) code = std::atoi(first.c_str());
    std::ofstream(codesPath, std::ios::trunc) << rest.str();
  }
  if (lock >= 0) close(lock);
  return code;
}
