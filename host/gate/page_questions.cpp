#include "host/page_questions.hpp"

#include <algorithm>
#include <utility>

namespace host {

PageQuestions::Delivery PageQuestions::ask(PageQuestion question) {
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

void AnswerClock::box_closed(Time now) {
  if (boxes_open_ > 0) --boxes_open_;
  if (boxes_open_ == 0) last_closed_ = now;
}

std::optional<AnswerClock::Time> AnswerClock::due(Time sent) const {
  if (box_open()) return std::nullopt;
  return std::max(sent, last_closed_.value_or(sent)) + within_;
}

}  // namespace host
