/*
 * Appends game events to a bounded queue: a repeat of a recent event leaves the queue as it was,
 * and a new one first pushes out the oldest when the queue is full.
 */
#include "game_context/context.hpp"

namespace kv3::game_context {

void record_game_event(EventQueue& queue, std::string_view kind, std::string_view label, std::string_view observed_at,
                       std::string_view source, std::optional<std::string_view> status) {
  size_t looked = 0;
  for (auto it = queue.rbegin(); it != queue.rend() && looked < kDuplicateWindow; ++it, ++looked) {
    // Two statuses match when both are absent or both hold equal text; presence is compared first,
    // so no empty optional is read.
    if (it->kind == kind && it->label == label && it->observed_at == observed_at &&
        it->status.has_value() == status.has_value() && (!status || *it->status == *status))
      return;
  }
  while (queue.size() >= kMaxRecentEvents) queue.pop_front();
  GameEvent event{std::string(kind), std::string(label), std::string(observed_at), std::string(source), std::nullopt};
  if (status) event.status = std::string(*status);
  queue.push_back(std::move(event));
}

}  // namespace kv3::game_context
