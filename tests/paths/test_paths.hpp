// Included into every test source by the build (kv3_test_paths): where the
// build put the tests' data, helpers and the programs under test. The values
// live in test_paths.cpp alone; a bench that defines one of these itself keeps
// its own.
#pragma once

namespace kv3::test_paths {
extern const char* const source_dir;
extern const char* const realdata_dir;
extern const char* const fixtures_dir;
extern const char* const fakes_dir;
extern const char* const program;
extern const char* const screen_reader;
}  // namespace kv3::test_paths

#ifndef KV3_SOURCE_DIR
#define KV3_SOURCE_DIR (::kv3::test_paths::source_dir)
#endif
#ifndef KV3_REALDATA_DIR
#define KV3_REALDATA_DIR (::kv3::test_paths::realdata_dir)
#endif
#ifndef KV3_FIXTURES_DIR
#define KV3_FIXTURES_DIR (::kv3::test_paths::fixtures_dir)
#endif
#ifndef KV3_FAKES_DIR
#define KV3_FAKES_DIR (::kv3::test_paths::fakes_dir)
#endif
#ifndef KV3_BINARY
#define KV3_BINARY (::kv3::test_paths::program)
#endif
#ifndef KV3_SCREEN_READER
#define KV3_SCREEN_READER (::kv3::test_paths::screen_reader)
#endif
