#pragma once

namespace kv3::radio_view {
struct State {};
}  // namespace kv3::radio_view
