#include "preflight_check.h"

#include "record_id.h"

namespace preflight {

bool refuses(std::string_view archive, std::uint32_t id) {
  return is_modder_allocated(id) && archive != CELL_ARCHIVE;
}

std::vector<Refusal> preflight_refusals(std::span<const Archive> archives) {
  std::vector<Refusal> refusals;
  for (const Archive& archive : archives) {
    for (const DatRecord& record : archive.records) {
      if (refuses(archive.name, record.id)) refusals.push_back({archive.name, record.id});
    }
  }
  return refusals;
}

std::string refusal_line(const Refusal& refusal) {
  return refusal.archive + ": record " + id_text(refusal.id) +
         " is modder-allocated (bits 16 to 23 all set)";
}

}  // namespace preflight
