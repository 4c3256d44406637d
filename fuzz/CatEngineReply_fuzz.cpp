// The engine client reading the engine's reply to one lookup: the input is
// everything the engine sends back before it closes the connection. Whatever
// it holds, the lookup returns normally; with no category agent published no
// category can be made, so none may be appended. Each input is read twice:
// by a lookup that waits, and by an event loop's client that does not.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FuzzSupport.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineLoopClient.h"
#include "KxCatEngineTestSupport.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "LoopbackServer.h"

namespace {

struct Engine {
  Engine() {
    KxQRMSvrIniParameters::setRuleDeskPort(peer.port());
    KxQRMSvrIniParameters::setCatEngineConnectionTimeout(500);
    agent.init();
  }
  kxtest::FakeClock clock{1700000000};
  kxenginetest::RuleDeskServers servers;
  kxtest::LoopbackServer peer;
  KxCatEngineAgent agent;
  kxenginetest::TestEventLoop loop;
  KxCatEngineLoopClient client{1};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fakes keep every call and connection they saw; across a million
  // inputs those lists alone would pass the allocation budget, so the whole
  // set-up starts afresh now and then.
  static std::unique_ptr<Engine> engine;
  static unsigned inputs = 0;
  if (inputs++ % 4096 == 0) {
    engine.reset();
    engine = std::make_unique<Engine>();
  }
  // A reply that counted as a failure may have declared the engine down:
  // step past the retry wait so that every input is read.
  engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
  // The peer closes after each reply: empty the pool so the lookup connects anew.
  engine->servers.StopAndStart();
  engine->peer.AddReply(std::string(reinterpret_cast<const char*>(data), size), true);
  std::vector<cKXCategory> cats;
  engine->agent.CatEngineLookup(KxUrl("http://a.test/"), KxInetAddress(), cats);
  kxfuzz::Check(cats.empty(), "a category was made without a category agent");

  // The loop's client asks the published agent.
  engine->agent.setYourself();
  engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
  engine->servers.StopAndStart();
  engine->peer.AddReply(std::string(reinterpret_cast<const char*>(data), size), true);
  KxCatEngineLoopClient::Question question;
  {
    KxCatEngineLoopClient::Scope scope(nullptr);
    KxCatEngineLoopClient::NoteQuestion(engine->agent, KxUrl("http://a.test/"), KxInetAddress());
    scope.TakeQuestion(question);
  }
  kxenginetest::AnswerList answer;
  KxCatEngineLoopClient::Answer now;
  if (engine->client.Ask(std::move(question), &answer, now) == KxCatEngineLoopClient::Asked::kAnswered) {
    answer.Answered(now);
  }
  kxfuzz::Check(engine->loop.RunUntil([&] { return !answer.answers.empty(); }), "the loop's lookup was never answered");
  kxfuzz::Check(answer.answers.empty() || answer.answers[0].cats.empty(), "a category was made without a category agent");
  engine->agent.shutdown();
  return 0;
}
