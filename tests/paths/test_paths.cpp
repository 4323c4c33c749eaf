/*
 * Turns the build's _VALUE macros into constants that tests link to instead of compiling the paths
 * in.
 */
#include "test_paths.hpp"

namespace kv3::test_paths {
// A namespace-scope const defaults to internal linkage; extern makes it external.
extern const char* const source_dir = KV3_SOURCE_DIR_VALUE;
extern const char* const realdata_dir = KV3_REALDATA_DIR_VALUE;
extern const char* const fixtures_dir = KV3_FIXTURES_DIR_VALUE;
extern const char* const fakes_dir = KV3_FAKES_DIR_VALUE;
extern const char* const program = KV3_BINARY_VALUE;
extern const char* const screen_reader = KV3_SCREEN_READER_VALUE;
}  // namespace kv3::test_paths
