#ifndef KSTR_POLICYBROKER_SERVICE_GLOBAL_H
#define KSTR_POLICYBROKER_SERVICE_GLOBAL_H

#include <cstdint>
#include <string>

#include "Application.h"
#include "MessageCatalog.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Tag naming the entry code's logger (kstr.PolicyBroker.Service.Global).
class Global {};

// The process's application object; set once by ArbiterMain.
extern owning_ptr<Application> g_pApp;

// The program: prepares the process, builds the application, runs the mode
// the command line selects and returns the exit code.
int ArbiterMain(int argc, char** argv);

// Signal handling, SIGPIPE ignored, working directory = program directory.
void Init();

// A start refused because its listen port is in use: `record` for the log
// (the refusal without its line end, then the port and what holds it) and
// `lines` for standard error (the refusal's line, then what holds the port,
// with the way to keep outgoing connections off it when one was given it).
struct PortInUse {
  std::string record;
  std::string lines;
};
PortInUse DescribePortInUse(std::uint16_t port);

const framework::MessageCatalog* LoadMessageCatalog();
std::string GetMessage(const framework::MessageCatalog* catalog, const char* section, const char* id);

class ConsoleCallback : public Application::Callback {
 public:
  void OnStarted() override;
  void OnStopping() override;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
