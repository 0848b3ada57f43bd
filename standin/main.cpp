// The stand-in scenery baker; see --help.
#include <iostream>
#include <string_view>
#include <vector>

#include "bake.h"

int main(int argc, char** argv) {
  // argc is 0 when the program was started with an empty argument vector.
  const std::vector<std::string_view> args(argc > 0 ? argv + 1 : argv, argv + argc);
  const int status = preflight::run_standin(args, std::cout, std::cerr);
  std::cout.flush();
  // Output that could not be written is a failed run, not a silent success.
  return std::cout.fail() && status == preflight::EXIT_BAKED ? preflight::EXIT_FAILED : status;
}
