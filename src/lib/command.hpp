#pragma once
// The shape every command body has. The command table (command_table.cpp) holds
// each command's name, argument decoders, whether it runs inline or as a task,
// and its body. A body returns the JSON reply (null when it has no result) or
// the user-facing failure message; the handler turns that into the one reply.
#include <functional>

#include "host/app.hpp"

namespace kv3::lib {

using Json = nlohmann::json;

struct Call {
  std::string command;
  Json args = Json::object();  // already checked against the command's argument kinds
  std::string window_label;    // calling window
  std::string page_url;        // its page address when the call arrived
};

using CommandBody = std::function<Result<Json>(host::App& app, const Call& call)>;

}  // namespace kv3::lib
