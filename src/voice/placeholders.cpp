/*
 * Notes the disconnect on the app, with the workspace's slug.
 */
#include "voice/state.hpp"

namespace kv3::voice {

void disconnect_voice(host::App& app, const std::string& slug) { app.note_call("disconnect_voice " + slug); }

}  // namespace kv3::voice
