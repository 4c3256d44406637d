#ifndef KXCOMPAREVECTORS_H
#define KXCOMPAREVECTORS_H

#include <algorithm>
#include <iterator>

// Splits two record lists into the records to add, delete and edit.
// `mainVect` holds the broker's records, `compareVec` the database's; both
// are taken by value. `mainCompare` orders by every field kept in step,
// `liteCompare` by the identifying number alone. Each output is emptied,
// then filled in `mainCompare` order: outAdded the database records whose
// number the broker lacks, outDeleted the broker records whose number the
// database lacks, outEdited the database records whose number both sides
// hold but which differ under `mainCompare`. Records with one number pair one
// for one (multiset semantics). Throws only what copying records throws.
template <class List, class Compare>
void KxCompareVectors(List mainVect, List compareVec, Compare mainCompare, Compare liteCompare, List& outAdded,
                      List& outDeleted, List& outEdited) {
  outAdded.clear();
  outDeleted.clear();
  outEdited.clear();

  std::sort(compareVec.begin(), compareVec.end(), mainCompare);
  std::sort(mainVect.begin(), mainVect.end(), mainCompare);

  List tempDeleted;
  std::set_difference(mainVect.begin(), mainVect.end(), compareVec.begin(), compareVec.end(),
                      std::back_inserter(tempDeleted), mainCompare);
  List tempAdded;
  std::set_difference(compareVec.begin(), compareVec.end(), mainVect.begin(), mainVect.end(),
                      std::back_inserter(tempAdded), mainCompare);

  std::sort(tempAdded.begin(), tempAdded.end(), liteCompare);
  std::sort(tempDeleted.begin(), tempDeleted.end(), liteCompare);
  std::set_intersection(tempAdded.begin(), tempAdded.end(), tempDeleted.begin(), tempDeleted.end(),
                        std::back_inserter(outEdited), liteCompare);
  List tempUpdateDeleted;
  std::set_intersection(tempDeleted.begin(), tempDeleted.end(), tempAdded.begin(), tempAdded.end(),
                        std::back_inserter(tempUpdateDeleted), liteCompare);

  std::sort(tempAdded.begin(), tempAdded.end(), mainCompare);
  std::sort(tempUpdateDeleted.begin(), tempUpdateDeleted.end(), mainCompare);
  std::sort(outEdited.begin(), outEdited.end(), mainCompare);
  std::sort(tempDeleted.begin(), tempDeleted.end(), mainCompare);

  // The edited records are subsets of their source lists, so the symmetric
  // differences leave exactly the unpaired ones.
  std::set_symmetric_difference(tempDeleted.begin(), tempDeleted.end(), tempUpdateDeleted.begin(),
                                tempUpdateDeleted.end(), std::back_inserter(outDeleted), mainCompare);
  std::set_symmetric_difference(tempAdded.begin(), tempAdded.end(), outEdited.begin(), outEdited.end(),
                                std::back_inserter(outAdded), mainCompare);
}

#endif
