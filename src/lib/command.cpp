/*
 * Reads a command's arguments from the call's JSON by key. The typed readers share one lookup,
 * which gives null for a missing key, a JSON null or arguments that are not an object. They test
 * the type before converting, so a value of another kind reads as absent instead of throwing.
 */
#include "lib/command.hpp"

namespace kv3::lib {
namespace {

const Json* present(const Call& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string arg_text(const Call& call, const char* key) {
  const Json* v = present(call, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool arg_bool(const Call& call, const char* key) {
  const Json* v = present(call, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> arg_opt_text(const Call& call, const char* key) {
  const Json* v = present(call, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> arg_opt_bool(const Call& call, const char* key) {
  const Json* v = present(call, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> arg_opt_number(const Call& call, const char* key) {
  const Json* v = present(call, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<uint64_t> arg_opt_unsigned(const Call& call, const char* key) {
  const Json* v = present(call, key);
  // A non-negative integer may be stored as signed, so 5 passes either way; -1 and 5.0 give
  // nullopt.
  if (!v || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0)) return std::nullopt;
  return v->get<uint64_t>();
}

const Json& arg_json(const Call& call, const char* key) {
  // Static, because the returned reference must stay valid after the function ends.
  static const Json null_value;
  if (!call.args.is_object()) return null_value;
  auto it = call.args.find(key);
  return it == call.args.end() ? null_value : *it;
}

}  // namespace kv3::lib
