#pragma once
// A page script that stands in for the host's page-side invoke, for testing
// the page scripts that call it (the page bridge, the downloads guard) in the
// real engine: it records every call in `window.__calls` as [command,
// arguments] and answers from `window.__answers[command]`: a function of the
// arguments, {reject: text}, {value: v}, or nothing (null). Inject it before
// the scripts that call it.
namespace kv3::test {

inline constexpr const char* kInvokeStandIn = R"JS(
(function () {
  var calls = [];
  window.__calls = calls;
  window.__answers = {};
  window.__KV3_HOST__ = {
    invoke: function (command, args) {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      var answer = window.__answers[command];
      if (typeof answer === "function") return answer(args);
      if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
      return Promise.resolve(answer && "value" in answer ? answer.value : null);
    },
  };
})();
)JS";

}  // namespace kv3::test
