#ifndef RULEDESK_FOLDERREFUSALS_H
#define RULEDESK_FOLDERREFUSALS_H

// For tests: the ways RuleDesk's folder on a small disk refuses its records
// (full, and made immutable), each with how to undo it and the cause
// RuleDesk's answer names.

#include <functional>
#include <string>
#include <vector>

#include "SmallDisk.h"

namespace ruledesktest {

struct FolderRefusal {
  const char* name;
  std::function<void()> refuse, allow;
  std::string cause;
};

// `disk` outlives what is returned.
inline std::vector<FolderRefusal> FolderRefusals(kxtest::SmallDisk& disk) {
  const std::string folder = disk.Path() + "/";
  return {
      {"full", [&disk] { disk.Fill(); }, [&disk] { disk.Free(); }, "no space left in RuleDesk's folder " + folder},
      {"immutable", [&disk] { disk.SetImmutable(true); }, [&disk] { disk.SetImmutable(false); },
       "cannot write in RuleDesk's folder " + folder + " (Operation not permitted)"},
  };
}

}  // namespace ruledesktest

#endif
