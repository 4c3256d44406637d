/*
 * Reduces the command line to one mode. The options are declared in a public and a hidden group,
 * and the usage text is rendered from the public one before parsing, so it is there even when
 * parsing fails. What Boost stores is then turned into a set of bits, one per mode, and the mode
 * changes from Help only if exactly one bit is set.
 */
#include "CmdLine.h"

#include <boost/program_options.hpp>
#include <bitset>
#include <sstream>

namespace po = boost::program_options;

namespace kstr {
namespace PolicyBroker {
namespace Service {

namespace {

// Index of the first "-h", "-?" or "/?" word, or -1.
int FirstShortHelp(int argc, char** argv) {
  // Starts after the program name. Only whole words match, so a help letter bundled with others,
  // as in "-ch", is not found.
  for (int i = 1; i < argc; ++i) {
    const std::string word(argv[i]);
    if (word == "-h" || word == "-?" || word == "/?") return i;
  }
  return -1;
}

}  // namespace

// Boost offers each token here first, and an empty name hands it back to normal parsing. Without
// this, "-scm" would be taken as bundled short options beginning with "-s", which is stop.
std::pair<std::string, std::string> scm_parser(const std::string& token) {
  if (token == "-scm") return {"scm", ""};
  return {"", ""};
}

CmdLine::CmdLine(int argc, char** argv) : m_Flag(Flags::Help) {
  const unsigned width = po::options_description::m_default_line_length;
  po::options_description hidden("Hidden options", width, width / 2);
  hidden.add_options()
      ("scm", "Run from service control manager")
      ("upgrade", "Upgrade our data")
      ("update-desc", "Update SCM service description");
  po::options_description allowed("Allowed options", width, width / 2);
  // "help" is declared twice because an option has room for one short letter, and both "-h" and
  // "-?" are wanted.
  allowed.add_options()
      ("help,h", "Prints this usage information")
      ("help,?", "Prints this usage information")
      ("console,c", "Runs this service as a console application")
      ("install,i", "Installs this service")
      ("uninstall,u", "Uninstalls this service")
      ("run,r", "Runs this service")
      ("stop,s", "Stops this service")
      ("status", "Prints current status of this service")
      ("version,v", "Prints version of this service");
  std::ostringstream usage;
  usage << allowed;
  m_Usage = usage.str();

  po::options_description all;
  all.add(allowed).add(hidden);
  po::variables_map vm;
  // Takes a word count so that the handler below can parse just the words before a help form. The
  // default style also accepts unique prefixes, so "--cons" is console.
  auto parseAndStore = [&](int count) {
    po::store(po::command_line_parser(count, argv)
                  .options(all)
                  .style(po::command_line_style::default_style | po::command_line_style::allow_slash_for_short)
                  .extra_parser(scm_parser)
                  .run(),
              vm);
    po::notify(vm);
  };
  try {
    try {
      parseAndStore(argc);
    } catch (const po::ambiguous_option& e) {
      // The doubled "help" makes every help form ambiguous. Boost 1.74 raises
      // that for the short forms while parsing, where older releases raised it
      // while storing, after the options before it: keep that order, so
      // "-c -h" stays the console mode while "-h -c" is the usage.
      const int at = FirstShortHelp(argc, argv);
      if (at < 0 || e.get_option_name() == "--help") throw;
      // For "-c -h" the index is 2, so the program name and "-c" are parsed and console is stored.
      // For "-h -c" it is 1, which leaves no options and so Help.
      parseAndStore(at);
      throw;
    }
  } catch (const po::unknown_option&) {
  } catch (const po::ambiguous_option&) {
  } catch (const po::invalid_command_line_syntax&) {
  }

  // In the order of Flags::Type, whose values start at 1: index 1, "console", sets bit 2, which is
  // Console. A new mode needs its name here, its enum value and the loop bound below changed
  // together.
  static const char* const names[] = {"help", "console", "install", "uninstall", "run",        "stop",
                                      "status", "version", "scm",    "upgrade",   "update-desc"};
  std::bitset<Flags::Max> bits;
  for (int i = 0; i < 11; ++i) {
    if (vm.count(names[i])) bits.set(static_cast<std::size_t>(i + 1));
  }
  // None set covers an empty line and errors raised while parsing, before anything was stored;
  // several set covers contradictory modes such as "-c -s". Both keep Help.
  if (bits.count() == 1) {
    for (int i = Flags::Min; i < Flags::Max; ++i) {
      if (bits.test(static_cast<std::size_t>(i))) m_Flag = static_cast<Flags::Type>(i);
    }
  }
}

void CmdLine::PrintUsage(FILE* stream) const { std::fprintf(stream, "%s\n", m_Usage.c_str()); }

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
