#pragma once
#include <string>

#include "host/app.hpp"

namespace kv3::voice {

struct State {};

// Ends the radio of `slug` (nothing when another workspace holds the radio).
void disconnect_voice(host::App& app, const std::string& slug);

}  // namespace kv3::voice
