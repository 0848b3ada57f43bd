#include "record_id.h"

#include <cstdio>

namespace preflight {

std::string id_text(std::uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
  return text;
}

std::string landblock_text(std::uint16_t landblock) {
  char text[7];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(landblock));
  return text;
}

}  // namespace preflight
