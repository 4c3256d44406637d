/*
 * Keeps a small table of host names with their answers, and a queue of statistics updates, across
 * the passes of one lookup. KxLookupNamesAnswer serves a known name or notes a new one; when a
 * pass ends with names missing, KxLookupNamesResolve fills them in and KxLookupNamesBeginPass
 * resets the pass but keeps the table. The pass that is kept ends with KxLookupNamesFlush.
 */
#include "KxLookupNames.h"

#include <string.h>
#include <sys/time.h>

#include "KxCEStatistics.h"
#include "KxUtilities.h"

void KxLookupNamesInit(KxLookupNames* names) {
  names->m_count = 0;
  KxLookupNamesBeginPass(names);
}

void KxLookupNamesBeginPass(KxLookupNames* names) {
  names->m_missing = 0;
  names->m_charged = 0;
  names->m_tickCount = 0;
  /* The time belongs to a pass, so the next pass must be given it anew; the answers stay. */
  for (uint32_t i = 0; i < names->m_count; ++i) names->m_names[i].m_timed = 0;
}

int KxLookupNamesAnswer(KxLookupNames* names, const char* host, uint32_t* address, double* elapsed) {
  const size_t length = strlen(host);
  /* The longest name kept has 255 characters plus its terminator. Returning here leaves m_missing
     alone, so such a name does not cause another pass. */
  if (length >= KX_LOOKUP_NAME_SIZE) return -1;
  for (uint32_t i = 0; i < names->m_count; ++i) {
    KxLookupName* n = &names->m_names[i];
    if (strcmp(n->m_host, host) != 0) continue;
    if (!n->m_answered) {
      names->m_missing = 1;
      return 0;
    }
    *address = n->m_address;
    *elapsed = n->m_timed ? 0 : n->m_elapsed;
    /* A name that took 40 ms and is asked for twice in a pass reports 40, then 0, and adds 40 to
       m_charged once. */
    if (!n->m_timed) names->m_charged += n->m_elapsed;
    n->m_timed = 1;
    return 1;
  }
  /* Tested after the search, so names already in a full table are still answered. */
  if (names->m_count == KX_LOOKUP_NAMES) return -1;
  KxLookupName* n = &names->m_names[names->m_count++];
  memcpy(n->m_host, host, length + 1);
  n->m_answered = 0;
  n->m_timed = 0;
  names->m_missing = 1;
  return 0;
}

uint8_t KxLookupNamesMissing(const KxLookupNames* names) { return names->m_missing; }

void KxLookupNamesResolve(KxLookupNames* names) {
  for (uint32_t i = 0; i < names->m_count; ++i) {
    KxLookupName* n = &names->m_names[i];
    if (n->m_answered) continue;
    struct timeval start, end;
    KxGetTimeOfDay(&start);
    n->m_address = GetHostByNameSafely(n->m_host, 0);
    KxGetTimeOfDay(&end);
    n->m_elapsed = KxGetTimeDiffMls(&start, &end);
    /* Set even when the name did not resolve, so a failure is not tried again. */
    n->m_answered = 1;
  }
}

void KxLookupNamesTick(KxLookupNames* names, KxDatabase* database, void* handle, uint32_t level, uint32_t id,
                       double ms) {
  if (names == NULL || names->m_tickCount == KX_LOOKUP_TICKS) {
    KxCEStatURLStatCounterUpdate(database, handle, level, id, ms);
    return;
  }
  KxLookupTick* t = &names->m_ticks[names->m_tickCount++];
  t->m_level = level;
  t->m_id = id;
  t->m_ms = ms;
}

void KxLookupNamesFlush(KxLookupNames* names, KxDatabase* database, void* handle) {
  for (uint32_t i = 0; i < names->m_tickCount; ++i)
    KxCEStatURLStatCounterUpdate(database, handle, names->m_ticks[i].m_level, names->m_ticks[i].m_id,
                                 names->m_ticks[i].m_ms);
  names->m_tickCount = 0;
}
