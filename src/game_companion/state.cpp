/*
 * Builds the state around a clock and a clipboard, both held by shared ownership.
 */
#include "game_companion/state.hpp"

namespace kv3::game_companion {

State::State() : State(system_clock(), platform::x11_clipboard()) {}

State::State(std::shared_ptr<Clock> c, std::shared_ptr<platform::Clipboard> cb)
    : clock(std::move(c)), clipboard(std::move(cb)) {}

}  // namespace kv3::game_companion
