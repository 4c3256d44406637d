/*
 * Implements the null trace: both record calls ignore their arguments and report tracing as
 * disabled.
 */
#include "KxTrace.h"

KxTrace::~KxTrace() = default;

bool KxTrace::isTraceEnabled() const { return false; }

KxLineStatus KxTrace::dataTraceStr(const std::string&, int) { return eKX_TRACE_DISABLED; }

KxLineStatus KxTrace::dataTrace(const char*, unsigned long, int) { return eKX_TRACE_DISABLED; }
