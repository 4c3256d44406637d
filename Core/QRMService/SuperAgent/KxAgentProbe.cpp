/*
 * Holds the recorder in a function-local static, so it exists whenever Note first runs, even
 * during static initialization.
 */
#include "KxAgentProbe.h"

namespace {

KxAgentProbe::Recorder_t& TheRecorder() {
  static KxAgentProbe::Recorder_t recorder;
  return recorder;
}

}  // namespace

void KxAgentProbe::SetRecorder(Recorder_t recorder) { TheRecorder() = std::move(recorder); }

void KxAgentProbe::Note(const char* agent, const char* step) {
  if (TheRecorder()) TheRecorder()(agent, step);
}
