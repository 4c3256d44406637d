/*
 * Puts a copy of the built program into a fresh temporary directory and runs it through the shell,
 * so that a test sees only its exit code and its two output streams. The constructor lays out the
 * files, Run starts the program and collects the results, and the destructor deletes the
 * directory.
 */
#include "ProgramTestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace arbitertest {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramDir::ProgramDir(const std::string& cfg, bool withCatalog) {
  std::string templ = (fs::temp_directory_path() / "arbiterXXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  m_path = templ;
  fs::copy_file(ARBITER_PROGRAM, m_path + "/Arbiter");
  if (withCatalog) {
    fs::create_directory(m_path + "/i18n");
    fs::copy_file(std::string(ARBITER_SOURCE_DIR) + "/i18n/ServiceMsgCat.xml", m_path + "/i18n/ServiceMsgCat.xml");
  }
  // An empty string still writes an empty file; only "-" leaves the configuration out.
  if (cfg != "-") {
    std::ofstream(m_path + "/Arbiter.cfg") << cfg;
    chmod((m_path + "/Arbiter.cfg").c_str(), 0600);
  }
}

ProgramDir::~ProgramDir() {
  std::error_code ignored;
  fs::remove_all(m_path, ignored);
}

RunResult ProgramDir::Run(const std::string& args) const {
  // Both files lie beside the directory, not in it, so the destructor would miss them and Run
  // removes them itself.
  const std::string out = m_path + ".out", err = m_path + ".err";
  const std::string command = "cd / && " + m_path + "/Arbiter " + args + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  RunResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

}  // namespace arbitertest
