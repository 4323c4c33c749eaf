// Fuzzes the URL parser and the access check. The check must never admit a
// call that the literal table (access_oracle.hpp) does not grant, and must
// admit every call it does grant on pages whose origin is known by
// construction; the parser must never crash and its output must parse back to
// itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "access_oracle.hpp"
#include "kv3/base/url.hpp"
#include "config/product.hpp"

namespace {

using kv3::config::AccessAuthority;

// Built on the first call and kept for the whole run, so an input pays only for its own checks. If
// the tables do not build, the error is printed and the process aborts, since no decision could be
// compared without them.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = kv3::config::build_access_authority();
    if (!built) {
      std::fprintf(stderr, "access tables: %s\n", built.error().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return a;
}

// Draws on all three lists of the oracle, granted and refused alike, so that a picked name often
// reaches a real table entry, which random bytes would seldom spell.
const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& g : kv3::oracle::kOwnGrants) out.emplace_back(g.command);
    for (auto n : kv3::oracle::kRefusedEverywhere) out.emplace_back(n);
    for (auto n : kv3::oracle::kHostCommands) out.emplace_back(n);
    // Near misses that an exact comparison has to tell apart: a changed capital, a trailing space
    // or newline, a longer name, a window label used as a command, and no name at all.
    for (const char* n : {"Voice_join", "voice_join ", "", "controls", "app.version2", "window.title\n"})
      out.emplace_back(n);
    return out;
  }();
  return names;
}

// The abort is what libFuzzer reports as a crash, keeping the input that led to it. The brackets
// make an empty value or a trailing space visible in the message.
[[noreturn]] void fault(const char* what, const std::string& a, const std::string& b, const std::string& c) {
  std::fprintf(stderr, "%s: command=[%s] label=[%s] url=[%s]\n", what, a.c_str(), b.c_str(), c.c_str());
  std::abort();
}

// Parses the text alone, then against a base, as relative text is accepted only with one. Text
// that does not parse is passed over. What does parse must serialise to an absolute address that
// parses with no base and serialises to the same string. The origin is computed only to exercise
// that code.
void check_round_trip(const std::string& text) {
  static const kv3::Url base = *kv3::parse_url("https://www.example.com/a/b?q#f");
  for (int relative = 0; relative < 2; ++relative) {
    auto url = relative ? kv3::parse_url(text, base) : kv3::parse_url(text);
    if (!url) continue;
    const std::string href = url->serialize();
    auto again = kv3::parse_url(href);
    if (!again || again->serialize() != href) fault("serialisation does not parse back", "", "", text);
    (void)url->origin();
  }
}

// A fixed start plus up to 24 random characters. The tail may be empty, so the exact label
// "controls" comes up as well as "controls" with something after it; "Controls", "workspace" and
// "xworkspace-" are near misses of the other starts.
std::string label_from(FuzzedDataProvider& in) {
  static const char* const kLabels[] = {"controls", "workspace-", "game-overlay-", "radio-display-",
                                        "radio-overlay-", "station-", "kv3-private-sheet-", "Controls",
                                        "workspace", "", "xworkspace-"};
  std::string label = in.PickValueInArray(kLabels);
  label += in.ConsumeRandomLengthString(24);
  return label;
}

}  // namespace

// The order and kind of the Consume calls decide what each byte of an input means, so changing
// them gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& names = command_names();
  // The range includes both ends, hence the minus one; the fixed near misses keep the list from
  // being empty.
  const std::string command = in.ConsumeBool() ? names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]
                                               : in.ConsumeRandomLengthString(32);
  const std::string label = label_from(in);
  const std::string host(kv3::config::service_host());

  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      // A local page: the decision must equal the table's exactly.
      bool admitted = kv3::config::check_command_access(authority(), command, label, label,
                                                        host::CallOrigin::Local, "")
                          .ok();
      // Compared for equality, so a wrong refusal is a fault as much as a wrong admission.
      if (admitted != kv3::oracle::admits(command, label, true, false))
        fault(admitted ? "admitted against the table" : "refused against the table", command, label, "(local)");
      break;
    }
    case 1: {
      // A remote page built from parts whose origin is known without parsing.
      struct Part {
        // The flag says whether this piece leaves the address on the service origin.
        const char* text;
        bool service;
      };
      static const Part kSchemes[] = {{"https", true}, {"HTTPS", true}, {"http", false}, {"wss", false},
                                      {"ftp", false},  {"foo", false}};
      // User information is not part of an origin, so no choice here takes the page off it.
      static const Part kUsers[] = {{"", true}, {"u@", true}, {"u:p@", true}, {":@", true}};
      std::string upper;
      for (char c : host) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      std::string encoded = "%" + std::string(host[0] == 'w' ? "77" : "41") + host.substr(1);
      const std::pair<std::string, bool> hosts[] = {
          {host, true},           {upper, true},           {encoded, host[0] == 'w'},
          {"x." + host, false},   {host + ".", false},     {host + ".evil.example", false},
          {"evil.example", false}, {"[::1]", false},       {"127.0.0.1", false}};
      // 443 is the default port of https, so an empty port, a bare colon and a leading zero all
      // name the same origin.
      static const Part kPorts[] = {{"", true},       {":443", true}, {":0443", true}, {":", true},
                                    {":8443", false}, {":80", false}, {":444", false}};
      const Part scheme = in.PickValueInArray(kSchemes);
      const Part user = in.PickValueInArray(kUsers);
      const auto& [host_text, host_ok] = hosts[in.ConsumeIntegralInRange<size_t>(0, std::size(hosts) - 1)];
      const Part port = in.PickValueInArray(kPorts);
      // The slash ends the host and port before the fuzzed bytes begin. Without it, an "@" among
      // them could turn the intended host into user information, and the expected origin would no
      // longer be known.
      const std::string url = std::string(scheme.text) + "://" + user.text + host_text + port.text + "/" +
                              in.ConsumeRemainingBytesAsString();
      // One foreign part is enough to leave the origin: "HTTPS", "u@", the host and ":0443" stay
      // on it, while the same with ":444" does not.
      const bool on_origin = scheme.service && user.service && host_ok && port.service;
      bool admitted = kv3::config::check_command_access(authority(), command, label, label,
                                                        host::CallOrigin::Remote, url)
                          .ok();
      if (admitted != kv3::oracle::admits(command, label, false, on_origin))
        fault(admitted ? "admitted against the table" : "refused against the table", command, label, url);
      check_round_trip(url);
      break;
    }
    default: {
      // Any text as the page address: never admitted beyond what the table
      // grants a service-origin page.
      const std::string url = in.ConsumeRemainingBytesAsString();
      check_round_trip(url);
      bool admitted = kv3::config::check_command_access(authority(), command, label, label,
                                                        host::CallOrigin::Remote, url)
                          .ok();
      // Checked in one direction only. The origin of arbitrary text is not known without the
      // parser under test, so a refusal proves nothing here, but an admission must at least be one
      // that a page on the service origin would get.
      if (admitted && !kv3::oracle::admits(command, label, false, true))
        fault("admitted against the table", command, label, url);
      break;
    }
  }
  return 0;
}
