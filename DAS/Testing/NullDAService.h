/*
 * Implements the directory agent interface with methods that return 0 and do no work, so a derived
 * class overrides just the calls it needs. Apart from GetVersion, they leave their output
 * arguments as the caller passed them.
 */
#ifndef KXTEST_NULLDASERVICE_H
#define KXTEST_NULLDASERVICE_H

#include <ostream>

#include "KxDAServiceBase.h"
#include "KxServiceImpl.h"

namespace kxtest {

// A directory agent whose every operation succeeds and changes nothing
// (version 5); tests and benchmarks override what they look at.
class NullDAService : public KxServiceImpl<KxDAServiceBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  // The one method that fills its output, so callers that check the agent's version get the
  // interface's own constant.
  KxErrorCode GetVersion(int& version) override {
    version = KXDASERVICE_VERSION;
    return 0;
  }
  KxErrorCode Test(const DAServiceConnect&, const DAServiceContext&, DASTestStatus&) override { return 0; }
  KxErrorCode Reset(const KxWString&, const unsigned short&) override { return 0; }
  KxErrorCode Update(const KxWString&, const unsigned short&) override { return 0; }
  KxErrorCode GetStatus(DASStatusData&) override { return 0; }
  // The resulting string and status stay untouched, so a 0 here does not mean that they hold a
  // filter result.
  KxErrorCode ApplyFilter(const KxWString&, const KxWString&, const KxWString&, const DASFilterTypeLcl&, KxWString&,
                          DASFilterStatusLcl&) override {
    return 0;
  }
  KxErrorCode TestDependency(const DAServiceConnect&, const DAServiceContext&, const DASContextList_wt&,
                             DASTestStatus&, DASContextDependencyList_wt&) override {
    return 0;
  }
  // The result list is not cleared: entries already in it remain.
  KxErrorCode Query(const DAServiceConnect&, const KxWString&, const KxWString&, const unsigned&, const unsigned&,
                    const bool&, DASTestStatus&, StringList_wt&) override {
    return 0;
  }
  KxErrorCode Find(const DAServiceConnect&, const KxWString&, const KxWString&, const KxWString&, const unsigned&,
                   const unsigned&, const bool&, const DASSearchType&, DASTestStatus&, StringList_wt&) override {
    return 0;
  }
};

}  // namespace kxtest

#endif
