#ifndef KXSTATESERVERWIRE_H
#define KXSTATESERVERWIRE_H

#include <cstdint>
#include <ctime>
#include <string>

#include "KxLogger.h"
#include "KxStateAgent.h"

class KxBStream;

// The state server's binary records, big-endian. Kept apart from the agent
// so the reply reader can be driven by any stream (tests, fuzzing).

// Appends the GET or SET request for `key` + the record's suffix to `bytes`,
// with `lifeTimeEnd` as a SET's record lifetime end. False, with nothing
// appended, when the key, the name or the total length would not fit the
// signed 16-bit length fields.
bool KxStateServerRequest(std::string& bytes, const std::string& key, const KxStateAgent::StateInfoData& record,
                          KxStateAgent::eMsgMethodType method, std::uint32_t seqNum, std::time_t lifeTimeEnd);
// Whether KxStateServerRequest would build that request; builds nothing.
bool KxStateServerRequestFits(const std::string& key, const KxStateAgent::StateInfoData& record,
                              KxStateAgent::eMsgMethodType method);

// Reads one response for the request `seqNum` and returns its status (see
// KxStateAgent::eStateStatusCodes). For a GET answered 0 (`expectedType` 3)
// the record part is read into `record`, which is changed only when the
// whole record is sound. A length the peer sends is never trusted: an
// account-override name length that is negative or disagrees with the data
// size (which may hold the name and, after it, an 8-byte cancel key) gives 2
// without reading the name. Throws KxStreamException when the input ends
// early.
int KxStateServerResponse(KxBStream& in, KxStateAgent::StateInfoData& record, std::uint32_t seqNum,
                          int expectedType, const kstr::diag::KxLogger& logger);

#endif
