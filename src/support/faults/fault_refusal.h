// Why a run with --check-faults cannot check here, as its start says it before any
// case runs: the check never runs without its faults.
#pragma once

#include <string>

namespace preflight {

struct FaultRefusal {
  std::string failure;  // the call that failed and its error
  std::string reason;   // why the check needs it
  std::string remedy;   // what the user can do
};

// For the fault step of a keeper's probe (KeeperProbe::fault_step) and its errno.
FaultRefusal fault_refusal(int step, int error);

}  // namespace preflight
