// A fresh directory for one benchmark, deleted with its contents at the end.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace preflight {

struct ScratchDir {
  std::filesystem::path path;

  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "preflight_bench-XXXXXX").native();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace preflight
