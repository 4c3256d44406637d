/*
 * Runs whole command lines through the parser and checks the mode chosen, the one error that
 * escapes, and the usage text. The cases pin down Boost behaviour that the code depends on, such
 * as prefix guessing and the handling of the doubled help option, so a change of library version
 * shows up here.
 */
#include <gtest/gtest.h>

#include <boost/program_options/errors.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CmdLine.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// Splits on white space without regard to quotes, behind a made-up program name, as the parser
// skips the first word.
CmdLine Parse(const std::string& args) {
  std::vector<std::string> words{"Arbiter"};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  // Pointers are taken after the list is complete, since growing it could move the strings. They
  // need to last only for the constructor: the result keeps its own text and no pointer into argv.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return CmdLine(static_cast<int>(words.size()), argv.data());
}

TEST(CmdLineTest, SelectsOneMode) {
  // Some less obvious rows: "--s" fits stop, status and scm, so it is ambiguous; "--console=1"
  // gives a value to an option that takes none; in "word -v" the stray word is ignored. The order
  // of "-c -h" and "-h -c" decides between console and help.
  const struct {
    const char* args;
    CmdLine::Flags::Type flag;
  } cases[] = {
      {"", CmdLine::Flags::Help},          {"-c -s", CmdLine::Flags::Help},
      {"-x", CmdLine::Flags::Help},        {"--s", CmdLine::Flags::Help},
      {"--console=1", CmdLine::Flags::Help}, {"-h", CmdLine::Flags::Help},
      {"-?", CmdLine::Flags::Help},        {"/?", CmdLine::Flags::Help},
      {"--help", CmdLine::Flags::Help},    {"-h -c", CmdLine::Flags::Help},
      {"--help -c", CmdLine::Flags::Help}, {"-c", CmdLine::Flags::Console},
      {"/c", CmdLine::Flags::Console},     {"--console", CmdLine::Flags::Console},
      {"--cons", CmdLine::Flags::Console}, {"-c -h", CmdLine::Flags::Console},
      {"-scm", CmdLine::Flags::Scm},       {"--scm", CmdLine::Flags::Scm},
      {"--upgrade", CmdLine::Flags::Upgrade}, {"-v", CmdLine::Flags::Version},
      {"--status", CmdLine::Flags::Status}, {"--update-desc", CmdLine::Flags::UpdateDescription},
      {"-i", CmdLine::Flags::Install},     {"-u", CmdLine::Flags::Uninstall},
      {"-r", CmdLine::Flags::Run},         {"-s", CmdLine::Flags::Stop},
      {"word -v", CmdLine::Flags::Version},
  };
  for (const auto& c : cases) EXPECT_EQ(c.flag, Parse(c.args).GetFlag()) << '"' << c.args << '"';
}

TEST(CmdLineTest, SameOptionTwiceIsTheLibrarysError) {
  // A repeated option is not among the errors the constructor swallows, so callers have to expect
  // this exception.
  EXPECT_THROW(Parse("-c -c"), boost::program_options::multiple_occurrences);
}

TEST(CmdLineTest, UsageListsAllowedOptionsOnly) {
  const std::string usage = Parse("").GetUsage();
  // Position 0: the text must begin with the caption of the public group.
  EXPECT_EQ(0u, usage.find("Allowed options")) << usage;
  EXPECT_NE(std::string::npos, usage.find("--console")) << usage;
  EXPECT_NE(std::string::npos, usage.find("--status")) << usage;
  // Plain substring search, so a public option's description that used one of these words would
  // fail here too.
  for (const char* hidden : {"scm", "upgrade", "update-desc", "Hidden"}) {
    EXPECT_EQ(std::string::npos, usage.find(hidden)) << hidden;
  }
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
