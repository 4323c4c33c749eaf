#pragma once
// The questions a window has put to its page (Window::ask_page) and what
// becomes of each as the page changes, so that a question never waits on a
// page that can no longer answer it. Both backends keep one per window, on
// their main thread, and tell it what happens to the page; what it gives back
// are the call-backs now due, which the backend runs later on that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/window.hpp"

namespace host {

class PageQuestions {
 public:
  // One question put to one document: what the backend evaluates there.
  struct Delivery {
    uint64_t question = 0;
    uint64_t document = 0;
    std::string event;
    std::string script;
  };
  using Due = std::vector<std::function<void()>>;

  // Keeps `question`, in place of an earlier one of the same event (which is
  // told nothing: its asker asks anew), and gives its delivery to the
  // document shown now. The backend asks only a page that can answer.
  Delivery ask(PageQuestion question);
  // The page's word on a delivery: whether its document heard the question.
  // Not heard, the question is unheard. A delivery to a document replaced
  // since, or of a question no longer kept, changes nothing: the question
  // follows the page on its own road.
  Due delivered(const Delivery& delivery, bool heard);
  // A new document replaced the one shown (its load committed).
  void replaced();
  // The document shown has loaded: a question put to one it replaced is told
  // so (`replaced`) and forgotten.
  Due loaded();
  // The page can answer nothing any more (its web process ended or stopped
  // answering): every question is unheard.
  Due cannot_answer();
  // The window is gone: nothing more is told.
  void clear() { kept_.clear(); }
  size_t kept() const { return kept_.size(); }

 private:
  struct Kept {
    uint64_t number;
    uint64_t document;  // the document it was put to
    PageQuestion question;
  };
  std::vector<Kept> kept_;
  uint64_t next_question_ = 1;
  uint64_t document_ = 1;  // the document shown
};

// How long a page has to bring a question's evaluation back before it counts
// as not answering (stuck in a script, or its process stopped). A message box
// a question's listener puts before the user (an alert, a confirm, a prompt, a
// leave-page question) holds the clock while it is open: the page waits for
// the user's answer, as the question does, and has the whole while again from
// the moment its last such box closed. A box the page opened before the
// listener ran holds nothing: it keeps the page from reaching the question,
// as a script that never ends would. Real time, on the backend's main thread.
class AnswerClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit AnswerClock(std::chrono::milliseconds within) : within_(within) {}
  // A question's evaluation reached the page and runs its listeners; and
  // that evaluation came back.
  void listener_runs() { ++listeners_running_; }
  void listener_back() {
    if (listeners_running_ > 0) --listeners_running_;
  }
  // A box opened: whether it holds the clock (a running listener opened it).
  // The box gives that back when it closes.
  bool box_opened();
  void box_closed(bool held, Time now);
  // When a question sent at `sent` and not back by then finds the page not
  // answering; none while a box that holds the clock is open.
  std::optional<Time> due(Time sent) const;

 private:
  std::chrono::milliseconds within_;
  int listeners_running_ = 0;
  int holding_boxes_ = 0;
  std::optional<Time> last_closed_;  // when the last box that held the clock closed
};

// The text of a page's message box as the box shows it: a page may put
// megabytes before the user, which no box can show and laying out would hold
// the program. At most kBoxTextCharacters characters on at most kBoxTextLines
// lines, as browsers cut theirs; a text cut ends in an ellipsis. `message` is
// UTF-8 and is cut between characters.
inline constexpr size_t kBoxTextCharacters = 3000;
inline constexpr size_t kBoxTextLines = 100;
std::string page_box_text(std::string_view message);

}  // namespace host
