#ifndef KXLOGQUEUES_H
#define KXLOGQUEUES_H

#include <deque>

#include "KxLogRequest.h"
#include "KxSandBoxLogRequest.h"
#include "KxSmartPointer.h"

// Batches of log requests handed from the log agent to its logger threads
// and on to their TCP loggers. Handles share the request objects: one
// object may sit in several queues at once and lives until its last handle
// goes.
typedef std::deque<KxSmartPointer<KxLogRequest>> logRequestQueue_t;
typedef std::deque<KxSmartPointer<KxSandBoxLogRequest>> logSandBoxQueue_t;

#endif
