#include "KxDASSyncService.h"

std::atomic<bool> KxDASSyncService::s_bRunning{false};

void KxDASSyncService::Start() { s_bRunning = true; }
void KxDASSyncService::Stop() { s_bRunning = false; }
bool KxDASSyncService::IsStarted() { return s_bRunning; }
