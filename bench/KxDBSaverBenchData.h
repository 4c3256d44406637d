/*
 * Fills a KxDBSaver with generated categories, protocol groups, protocols, a risk class and
 * safe-search entries, in sizes that follow one divisor. The data depend on nothing but the
 * arguments, so two savers filled alike hold the same lists, which the second-save benchmarks rely
 * on. The alerting class lets a save raise alerts without doing any work for them.
 */
#ifndef KXDBSAVERBENCHDATA_H
#define KXDBSAVERBENCHDATA_H

// What the database-saver benchmarks save, and an alerting service that
// takes the alerts and keeps nothing.

#include <cstdint>
#include <list>
#include <string>

#include "KxAlertingServiceBase.h"
#include "KxDBSaver.h"
#include "KxServiceTestSupport.h"
#include "KxUTF8String.h"
#include "LocString.h"

namespace kxsaverbench {

class QuietAlerting : public kxtest::Recording<KxAlertingServiceBase> {
 public:
  KxErrorCode RaiseAlert(const KxWString&, const KxWString&, const std::list<KxWString>&,
                         const std::list<KxWString>&) override {
    return 0;
  }
  KxErrorCode RaiseAlert(const KxWString&, const KxWString&, const std::list<KxWString>&) override { return 0; }
};

inline kstr::LocString Text(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

// The database lists of one save; `scale` divides the sizes (1: 160
// categories, 500 protocols in 31 groups), the first `dropCategories`
// categories are left out.
inline void FillSaver(KxDBSaver& saver, int scale, int dropCategories = 0) {
  using kstr::WebFilter::DBSaver::Category_wt;
  using kstr::WebFilter::DBSaver::Protocol_wt;
  using kstr::WebFilter::DBSaver::ProtocolCategory_wt;
  const int categories = 150 / scale + 10;
  for (int i = 1; i <= categories; ++i) {
    // Numbers are skipped, not shifted: with scale 100 and dropCategories 10 the loop runs from 1
    // to 11 and leaves just category 11.
    if (i <= dropCategories) continue;
    Category_wt c;
    c.categoryNumber = static_cast<std::uint16_t>(i);
    c.categoryName = Text("Category " + std::to_string(i));
    c.initialDisp = static_cast<std::uint16_t>(i % 5);
    saver.GetCategoryRef().push_back(c);
  }
  // The + 1 keeps the divisor of p % groups below from being zero: scale 100 gives 0 + 1 = 1 group
  // and 5 protocols.
  const int groups = 30 / scale + 1, protocols = 500 / scale;
  for (int g = 0; g < groups; ++g) {
    ProtocolCategory_wt group;
    group.categoryNumber = static_cast<std::int16_t>(g + 10);
    group.categoryName = Text("Group " + std::to_string(g));
    saver.GetProtocolRef().categories.push_back(group);
  }
  for (int p = 0; p < protocols; ++p) {
    Protocol_wt protocol;
    protocol.protocolNumber = static_cast<std::int16_t>(100 + p);
    protocol.categoryNumber = static_cast<std::int16_t>(10 + p % groups);
    protocol.protocolName = Text("Protocol " + std::to_string(p));
    protocol.initialDisp = static_cast<std::uint16_t>(p % 2 ? 4 : 0);
    protocol.criteria.push_back({makeWideString("tcp " + std::to_string(1000 + p))});
    // The index is the group's number less 10, so a protocol lands in the group its categoryNumber
    // names: with 31 groups, p = 32 goes to index 1, number 11.
    saver.GetProtocolRef().categories[static_cast<std::size_t>(p % groups)].protocols.push_back(protocol);
  }
  kstr::WebFilter::DBSaver::ValueClass_wt risky;
  risky.id = 1;
  risky.name = Text("Risky");
  risky.categories = {1, 2, 3};
  saver.GetRiskClassRef().push_back(risky);
  saver.GetSafeSearchRef() = {"en-US,Search", "fr-FR,Recherche"};
}

}  // namespace kxsaverbench

#endif
