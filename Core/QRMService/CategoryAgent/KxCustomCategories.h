#ifndef KXCUSTOMCATEGORIES_H
#define KXCUSTOMCATEGORIES_H

#include "cKXCatManager.h"

// The administrators' own categories: a category manager loaded from the
// super-administrator role and every role it holds (a number defined twice
// keeps the record of the last role loaded). Custom numbers are 1899 to
// 65534 whether or not the table holds them.
class KxCustomCategories : public cKXCatManager {
 public:
  static constexpr KX_CATEGORY_NUMBER kFirstCustom = 1899;
  static constexpr KX_CATEGORY_NUMBER kLastCustom = 65534;

  KxCustomCategories() : cKXCatManager(0x1000C) {}
  ~KxCustomCategories() override {}

  bool isCustomCategory(KX_CATEGORY_NUMBER number) override {
    return number >= kFirstCustom && number <= kLastCustom;
  }
  void Load() override;
  KxWString GetPolicyServerPath() override { return L"/QRMServer/Global/Policy/Categories/User"; }
};

#endif
