#pragma once
// A clipboard for tests: the test sets what the game (or another program)
// copied and sees how the companion looked at it.
#include <mutex>

#include "platform/clipboard.hpp"

namespace kv3::testing {

class FakeClipboard : public platform::Clipboard {
 public:
  // A new copy: raises the sequence number.
  void copy(std::string text, bool by_game) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    by_game_ = by_game;
    ++sequence_;
  }
  // The clipboard changes while the companion opens it.
  void change_while_reading() { change_on_read_ = true; }
  void fail_open(bool fail = true) { fail_open_ = fail; }
  void unavailable() { sequence_ = 0; }

  uint32_t sequence_number() override {
    std::lock_guard lock(mutex_);
    ++sequence_reads;
    return sequence_;
  }
  bool owner_is_game() override {
    std::lock_guard lock(mutex_);
    ++owner_checks;
    return by_game_;
  }
  platform::ClipboardText read_text(size_t max_bytes) override {
    std::lock_guard lock(mutex_);
    ++text_reads;
    if (fail_open_) return {};
    if (change_on_read_) {
      change_on_read_ = false;
      ++sequence_;
    }
    if (text_.size() > max_bytes) return {true, std::nullopt};
    return {true, text_};
  }

  int sequence_reads = 0, owner_checks = 0, text_reads = 0;

 private:
  std::mutex mutex_;
  std::string text_;
  bool by_game_ = false;
  uint32_t sequence_ = 1;
  bool change_on_read_ = false, fail_open_ = false;
};

}  // namespace kv3::testing
