#ifndef KXUPDATEORDER_H
#define KXUPDATEORDER_H

// The order in which broker reload callbacks run: a higher value runs
// earlier, so role data reloads first and the policies are built last.
namespace KxUpdateOrder {
enum Priority {
  BuildPolicies = 0,
  PolicyData = 1,
  Alerts = 2,
  Protocols = 3,
  Recategorized = 4,
  Unfiltered = 5,
  SelectiveLogging = 6,
  RiskClasses = 7,
  FileTypes = 8,
  Keywords = 9,
  Categories = 10,
  UserAccountOverrider = 11,
  PasswordOverrider = 12,
  Quotas = 13,
  RoleData = 14
};
}  // namespace KxUpdateOrder

#endif
