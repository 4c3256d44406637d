/* The host names one lookup resolves, resolved with no lock held.
 *
 * A lookup runs its chain under its handle's mutex and the database's
 * master read lock. A pass of the chain that needs a name not answered yet
 * notes it here and goes on as if the name did not resolve; its statistics
 * are held, not sent. The caller then drops that pass, lets go of the
 * locks, resolves the noted names and runs the chain again, which finds
 * the answers here. So a slow resolver holds up only its own lookup, never
 * a database switch or the lookups a waiting switch would queue. Each name
 * is resolved once per lookup, however many stages ask for it.
 *
 * Owned by one lookup, used by one thread: no lock. */
#ifndef KXLOOKUPNAMES_H
#define KXLOOKUPNAMES_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_LOOKUP_NAMES 4
#define KX_LOOKUP_NAME_SIZE 256
#define KX_LOOKUP_TICKS 64

typedef struct KxLookupName_ {
  char m_host[KX_LOOKUP_NAME_SIZE];
  uint32_t m_address; /* host order; 0 or 0xFFFFFFFF: not resolved */
  double m_elapsed;   /* milliseconds the resolution took */
  uint8_t m_answered;
  uint8_t m_timed; /* the current pass has been given the time */
} KxLookupName;

typedef struct KxLookupTick_ {
  uint32_t m_level;
  uint32_t m_id;
  double m_ms;
} KxLookupTick;

typedef struct KxLookupNames_ {
  KxLookupName m_names[KX_LOOKUP_NAMES];
  uint32_t m_count;
  uint8_t m_missing;
  double m_charged; /* resolution time the current pass has been given, ms */
  KxLookupTick m_ticks[KX_LOOKUP_TICKS];
  uint32_t m_tickCount;
} KxLookupNames;

void KxLookupNamesInit(KxLookupNames* names);
/* A new pass: nothing missing, no time given, no statistics held. */
void KxLookupNamesBeginPass(KxLookupNames* names);
/* The answer for `host` (a terminated text, as the resolver takes it):
 *  1: *address is the answer (0xFFFFFFFF when the name does not resolve)
 *     and *elapsed the resolution's time, the first time a pass asks, else 0;
 *  0: noted for resolution, the pass is to be dropped;
 * -1: not kept here (too long, table full): the caller resolves it. */
int KxLookupNamesAnswer(KxLookupNames* names, const char* host, uint32_t* address, double* elapsed);
uint8_t KxLookupNamesMissing(const KxLookupNames* names);
/* Resolves every noted name. Call with no lock held. */
void KxLookupNamesResolve(KxLookupNames* names);
/* A statistics update of a pass: held while `names` is set (sent directly
 * when it is null or the room is used up). */
void KxLookupNamesTick(KxLookupNames* names, KxDatabase* database, void* handle, uint32_t level, uint32_t id,
                       double ms);
/* Sends the held updates of the pass that is kept. */
void KxLookupNamesFlush(KxLookupNames* names, KxDatabase* database, void* handle);

#ifdef __cplusplus
}
#endif

#endif
