// The yardstick for the suite's start-up: the least a C++ program that prints a line
// through iostreams costs (loader, libstdc++, the standard streams), as `--list` does.
#include <iostream>

int main() {
  std::cout << "ridgecast_preflight_yardstick: test" << std::endl;
  return 0;
}
