#pragma once

namespace kv3::game_screen {
struct State {};
struct WatchState {};
}  // namespace kv3::game_screen
