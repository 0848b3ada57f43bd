// What a built program was configured for. Each program has its own small generated
// unit that defines these (preflight_config.cpp, from preflight_config.cpp.in), so a
// new baker path or scratch volume compiles that unit again and links the program:
// nothing else is rebuilt. The project's tests and tools share one such unit
// (preflight_build_config).
#pragma once

namespace preflight::config {
// Absolute path of the baker's executable; no search path is consulted.
extern const char* const BAKER_PATH;
// Whether BAKER_PATH is the stand-in baker this project builds (or installs), not a
// build of the real baker: every report says so.
extern const bool BAKER_IS_STANDIN;
// The scratch volume's area for temporary files; the suite never creates it.
extern const char* const SCRATCH_VOLUME;
// Absolute path of the keeper every baker run starts under (spawn_child.h): the build
// tree's for a program of the build tree, the installed one for an installed program.
extern const char* const KEEPER_PATH;
// The project's version, as the package carries it.
extern const char* const VERSION;
}  // namespace preflight::config
