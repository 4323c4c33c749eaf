/*
 * Tracks questions put to a page's documents, and times and trims what goes with them. ask() keeps
 * a question; delivered(), loaded() and cannot_answer() move out the callbacks now owed and return
 * them as Due, leaving the caller to act on them.
 */
#include "host/page_questions.hpp"

#include <algorithm>
#include <utility>

namespace host {

PageQuestions::Delivery PageQuestions::ask(PageQuestion question) {
  // A newer question for the same event displaces the older one, whose callbacks are dropped; a
  // late delivered() for it finds nothing.
  std::erase_if(kept_, [&](const Kept& k) { return k.question.event == question.event; });
  Delivery delivery{next_question_++, document_, question.event, question.script};
  kept_.push_back({delivery.question, document_, std::move(question)});
  return delivery;
}

PageQuestions::Due PageQuestions::delivered(const Delivery& delivery, bool heard) {
  Due due;
  if (heard || delivery.document != document_) return due;
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.number == delivery.question; });
  if (it == kept_.end()) return due;
  if (it->question.unheard) due.push_back(std::move(it->question.unheard));
  kept_.erase(it);
  return due;
}

// Kept questions stay until loaded(), which spares those asked after this step because they carry
// the new number.
void PageQuestions::replaced() { ++document_; }

PageQuestions::Due PageQuestions::loaded() {
  Due due;
  std::erase_if(kept_, [&](Kept& k) {
    if (k.document == document_) return false;
    if (k.question.replaced) due.push_back(std::move(k.question.replaced));
    return true;
  });
  return due;
}

PageQuestions::Due PageQuestions::cannot_answer() {
  Due due;
  for (auto& k : kept_)
    if (k.question.unheard) due.push_back(std::move(k.question.unheard));
  kept_.clear();
  return due;
}

bool AnswerClock::box_opened() {
  if (listeners_running_ == 0) return false;
  ++holding_boxes_;
  return true;
}

void AnswerClock::box_closed(bool held, Time now) {
  if (!held || holding_boxes_ == 0) return;
  if (--holding_boxes_ == 0) last_closed_ = now;
}

std::optional<AnswerClock::Time> AnswerClock::due(Time sent) const {
  if (holding_boxes_ > 0) return std::nullopt;
  // The allowance restarts when the last holding box closes: with 5 s allowed, sent at 10 and
  // closed at 12 gives 17.
  return std::max(sent, last_closed_.value_or(sent)) + within_;
}

std::string page_box_text(std::string_view message) {
  size_t characters = 0, lines = 1, end = 0;
  for (; end < message.size(); ++end) {
    const auto byte = static_cast<unsigned char>(message[end]);
    if ((byte & 0xC0) == 0x80) continue;  // within a character
    // Continuation bytes were skipped above, so the cut falls before a whole UTF-8 character.
    if (characters == kBoxTextCharacters || (byte == '\n' && lines == kBoxTextLines))
      return std::string(message.substr(0, end)) + "\u2026";
    ++characters;
    if (byte == '\n') ++lines;
  }
  return std::string(message);
}

}  // namespace host
