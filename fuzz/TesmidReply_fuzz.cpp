// The API server's engine client reading the engine's reply: the first byte
// picks the exchange (lookup, status or custom-database load), the rest is
// what the engine sends after the echoed sequence number before it closes
// the connection. Whatever it holds, the client returns or raises its own
// failure or, for a lookup, the number conversion's; nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "FakeClock.h"
#include "FuzzSupport.h"
#include "LoopbackServer.h"
#include "SystemRandom.h"
#include "TesmidClient.h"

namespace tesmid_reply_fuzz {

const std::time_t kNow = 1700000000;

struct Engine {
  Engine() { TesmidClient::s_Timeout = 2; }
  kxtest::FakeClock clock{kNow};
  kxtest::LoopbackServer peer{kxtest::LoopbackServer::Mode::kScripted, kxtest::LoopbackServer::LineRequestEnd,
                              "127.0.0.2"};
};

}  // namespace tesmid_reply_fuzz

// The peer's thread allocates while an input runs and frees during the
// next, so libFuzzer would run a whole leak check after almost every input
// (about 50 ms: 20 inputs a second). Leaks are still reported, by the leak
// check at exit and by the corpus replay.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char noLeakCheckPerInput[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, noLeakCheckPerInput);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tesmid_reply_fuzz::Engine;
  if (size == 0) return 0;
  // The peer keeps every connection's bytes: start afresh now and then.
  static std::unique_ptr<Engine> engine;
  static unsigned inputs = 0;
  if (inputs++ % 4096 == 0) {
    engine.reset();
    engine = std::make_unique<Engine>();
  }
  const std::string seq = std::to_string(kstr::SeededRand(tesmid_reply_fuzz::kNow, 1) % 999999999);
  engine->peer.AddReply(seq + "\r\n" + std::string(reinterpret_cast<const char*>(data) + 1, size - 1), true);
  TesmidClient client("127.0.0.2", std::to_string(engine->peer.port()));
  try {
    std::string status;
    switch (data[0] % 3) {
      case 0:
        client.Lookup("http://a.test/", "10.0.0.1", {7});
        break;
      case 1:
        client.GetStatus(status);
        break;
      default:
        client.CustomDbLoad("/d/cdb1.db");
        break;
    }
  } catch (const TesmidClient::KxUrlQueryFailure&) {
  } catch (const boost::bad_lexical_cast&) {
    kxfuzz::Check(data[0] % 3 == 0, "a conversion failure outside a lookup");
  }
  return 0;
}
