#include "harness.h"

int main(int argc, char** argv) { return preflight::test_main_static(nullptr, 0, argc, argv); }
