#pragma once
// A voice folder for tests: the fake radio engine (tests/fakes) under the
// engine's file name, the two libraries beside it, and a manifest whose
// digests match them. The fake reads its instructions from the folder and
// logs what it receives there.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv3::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeEngineFolder {
 public:
  FakeEngineFolder();
  const std::filesystem::path& path() const { return dir_.path(); }

  // The manifest naming this folder's digests; with a participant worker
  // digest when asked.
  nlohmann::json manifest(bool participant_worker = true) const;
  std::string manifest_text(bool participant_worker = true) const { return manifest(participant_worker).dump(2); }

  // What the fake does (see tests/fakes/fake_radio_engine.cpp).
  void instruct(const nlohmann::json& control) const;
  // Engine starts so far (one "start" line each).
  int starts() const;
  // The process ids of those starts, in order.
  std::vector<int> start_pids() const;
  // Every request line the fakes received, parsed, in order.
  std::vector<nlohmann::json> requests() const;
  // The kinds of those requests.
  std::vector<std::string> request_kinds() const;
  // Waits (real time, up to 10 s) until the fakes received at least n requests.
  bool wait_for_requests(size_t n) const;
  bool wait_for_starts(int n) const;

 private:
  std::vector<std::string> log_lines() const;
  TempDir dir_;
};

}  // namespace kv3::test
