/*
 * Stamps a transaction's start time at construction; the default constructor delegates, so both
 * do.
 */
#include "Transaction.h"

#include <string>

Transaction::Transaction() : Transaction("No Id") {}

Transaction::Transaction(const std::string& transactionId)
    : m_transactionId(transactionId), m_startTime(kstr::SysTime::Now()) {}
