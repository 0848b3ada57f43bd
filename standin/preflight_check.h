// The pre-flight sweep: every record of every archive, before anything is baked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archives.h"

namespace preflight {

struct Refusal {
  std::string archive;
  std::uint32_t id = 0;
};

// Whether a record with `id` in the archive named `archive` stops the bake:
// modder-allocated, and not in the cell archive, whose ids are landblock-keyed.
bool refuses(std::string_view archive, std::uint32_t id);

// Every refused record, archives in the order given, records in directory order.
std::vector<Refusal> preflight_refusals(std::span<const Archive> archives);

// "client_portal.dat: record 0x01FF0001 is modder-allocated (...)".
std::string refusal_line(const Refusal& refusal);

}  // namespace preflight
