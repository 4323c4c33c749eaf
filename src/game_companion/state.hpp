#pragma once

namespace kv3::game_companion {
struct State {};
}  // namespace kv3::game_companion
