#ifndef KSTR_POLICYBROKER_SERVICE_CMDLINE_H
#define KSTR_POLICYBROKER_SERVICE_CMDLINE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The broker's command line: exactly one option selects the mode; anything
// else (none, several, unknown, ambiguous, a value given) selects Help.
class CmdLine {
 public:
  struct Flags {
    enum Type : std::int32_t {
      Min = 1,
      Help = 1,
      Console = 2,
      Install = 3,
      Uninstall = 4,
      Run = 5,
      Stop = 6,
      Status = 7,
      Version = 8,
      Scm = 9,
      Upgrade = 10,
      UpdateDescription = 11,
      Max = 12
    };
  };

  // Throws the options library's errors other than unknown, ambiguous and
  // bad-syntax options (for example an option given twice).
  CmdLine(int argc, char** argv);

  Flags::Type GetFlag() const { return m_Flag; }
  const std::string& GetUsage() const { return m_Usage; }
  void PrintUsage(FILE* stream) const;

 private:
  std::string m_Usage;
  Flags::Type m_Flag;
};

// "-scm" (one dash) as the option "scm"; any other token parses normally.
std::pair<std::string, std::string> scm_parser(const std::string& token);

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
