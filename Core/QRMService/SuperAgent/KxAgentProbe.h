#ifndef KXAGENTPROBE_H
#define KXAGENTPROBE_H

#include <functional>
#include <string>

// Where the agents that still stand as shells report each step of their
// life ("create", "setYourself", "init", "shutdown", "delete"), so tests can
// see the order the super agent drives. Nothing is recorded unless a
// recorder is set. Set it from the test's thread while no agent runs.
namespace KxAgentProbe {

typedef std::function<void(const std::string& agent, const std::string& step)> Recorder_t;

void SetRecorder(Recorder_t recorder);
void Note(const char* agent, const char* step);

}  // namespace KxAgentProbe

#endif
