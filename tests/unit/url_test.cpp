/*
 * Runs the URL parser over a table of inputs, with or without a base, and compares each serialised
 * result with the text expected. That text is parsed once more and must give an equal Url, so
 * storing and reloading a URL cannot change it. Further tests look at the separate components, at
 * origins and ports, and at the form and percent coders. A refused input is an empty optional, and
 * a missing component is kept apart from an empty one throughout. The tests share no state and
 * need no order.
 */
#include <gtest/gtest.h>

#include "kv3/base/url.hpp"

namespace kv3 {
namespace {

// Null and the empty string mean different things here: an empty `input` is a valid reference when
// there is a base, while a null `href` demands a refusal.
struct Case {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: refused
};

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  // Some hosts need arithmetic. 0300 and 0250 are octal for 192 and 168; 2130706433 is 127 * 2^24
  // + 1; in 0x7f.1 the last part fills the three remaining bytes. foo.09 ends in a number, so it
  // is read as IPv4, and 9 is no octal digit. In [1:0:0:2:0:0:0:3] the longest run of zeros is
  // shortened, not the first. Port 0443 is decimal 443, which is not the default for http and so
  // stays.
  const Case cases[] = {
      // Scheme lower-cased; special hosts lower-cased, non-special kept as written.
      {"HTTPS://Example.COM/A", nullptr, "https://example.com/A"},
      {"Foo://Example.COM/A", nullptr, "foo://Example.COM/A"},
      // Default ports dropped, others kept; bad ports refused.
      {"http://h:80/", nullptr, "http://h/"},
      {"https://h:443", nullptr, "https://h/"},
      {"wss://h:443/x", nullptr, "wss://h/x"},
      {"http://h:0443/", nullptr, "http://h:443/"},
      {"foo://h:80/", nullptr, "foo://h:80/"},
      {"http://h:/", nullptr, "http://h/"},
      {"http://h:65536/", nullptr, nullptr},
      {"http://h:8a/", nullptr, nullptr},
      // Empty versus missing query and fragment.
      {"https://h/p?", nullptr, "https://h/p?"},
      {"https://h/p#", nullptr, "https://h/p#"},
      {"https://h/p?#", nullptr, "https://h/p?#"},
      // User info, percent-encoded with the userinfo set; the last "@" ends it.
      {"https://us er:p@ss:w@h/", nullptr, "https://us%20er:p%40ss%3Aw@h/"},
      {"https://:@h/", nullptr, "https://h/"},
      {"https://@/", nullptr, nullptr},
      // Hosts: IPv4 forms, IPv6 compression, forbidden code points, non-ASCII refused.
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://a b/", nullptr, nullptr},
      {"http://a%2Fb/", nullptr, nullptr},
      {"http://EX%41MPLE.com/", nullptr, "http://example.com/"},
      {"http://b\xc3\xbc.de/", nullptr, nullptr},
      {"foo://a%2Fb/", nullptr, "foo://a%2Fb/"},
      {"foo://a<b/", nullptr, nullptr},
      {"http:///", nullptr, nullptr},
      // Leading/trailing controls trimmed, tabs and newlines removed.
      {"  \thttp://h/a\nb\t ", nullptr, "http://h/ab"},
      // Backslashes count as slashes in special URLs only.
      {"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
      {"foo://h\\a", nullptr, nullptr},
      {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
      // Dot segments, also percent-encoded.
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/%2e%2E/c/.", nullptr, "http://h/c/"},
      {"http://h/../../x", nullptr, "http://h/x"},
      // Percent-encode sets: path, special query, plain query, fragment.
      {"http://h/a b\"<>`{}^?q ' \"#f `<", nullptr, "http://h/a%20b%22%3C%3E%60%7B%7D%5E?q%20%27%20%22#f%20%60%3C"},
      {"foo://h/?'", nullptr, "foo://h/?'"},
      {"http://h/\xc3\xa9", nullptr, "http://h/%C3%A9"},
      // Non-special and opaque forms.
      {"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
      {"foo:", nullptr, "foo:"},
      {"foo:/", nullptr, "foo:/"},
      {"foo://", nullptr, "foo://"},
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
      {"about:blank#x", nullptr, "about:blank#x"},
      // File URLs.
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://localhost/etc", nullptr, "file:///etc"},
      {"FILE://Host/x", nullptr, "file://host/x"},
      // Invalid without a base.
      {"", nullptr, nullptr},
      {"//h/x", nullptr, nullptr},
      {"1http://h/", nullptr, nullptr},
      // Relative resolution.
      {"c", "http://h/a/b", "http://h/a/c"},
      {"../c?x", "http://h/a/b/d", "http://h/a/c?x"},
      {"/c", "http://u:p@h:81/a/b?q#f", "http://u:p@h:81/c"},
      {"//other/x", "https://h/a", "https://other/x"},
      {"?y", "http://h/a/b?q#f", "http://h/a/b?y"},
      {"#g", "http://h/a/b?q#f", "http://h/a/b?q#g"},
      {"", "http://h/a/b?q#f", "http://h/a/b?q"},
      {"http:c", "http://h/a/b", "http://h/a/c"},
      {"https:c", "http://h/a/b", "https://c/"},
      {"\\x", "http://h/a/b", "http://h/x"},
      {"x", "foo://h/a/b", "foo://h/a/x"},
      {"x", "mailto:a@b", nullptr},
      {"#x", "mailto:a@b", "mailto:a@b#x"},
      {"d", "file:///C:/a/b", "file:///C:/a/d"},
      {"/d", "file:///C:/a/b", "file:///C:/d"},
      {"..", "file:///C:/", "file:///C:/"},
  };
  for (const auto& c : cases) {
    std::optional<Url> u;
    if (c.base) {
      auto base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
      u = parse_url(c.input, *base);
    } else {
      u = parse_url(c.input);
    }
    if (!c.href) {
      // The message dereferences `u`, which is valid because streamed text is evaluated only when
      // the expectation fails, that is, when a URL did come back.
      EXPECT_FALSE(u) << "'" << c.input << "' gave " << u->serialize();
      continue;
    }
    ASSERT_TRUE(u) << "'" << c.input << "' refused";
    EXPECT_EQ(u->serialize(), c.href) << c.input;
    // The serialisation is a fixed point of the parser.
    auto again = parse_url(u->serialize());
    // Parsed without the base, since even a relative input has become absolute by now. The "/." in
    // web+demo:/.//not-a-host/ is kept for this step: without it, the path would be read back as a
    // host.
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(*again, *u) << c.href;
  }
}

TEST(Url, ComponentsOriginAndPorts) {
  auto u = parse_url("HTTPS://User:Pw@WWW.Example.com:8443/a/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  // The host is lower-cased, while the user name and password above keep their case. The origin
  // further down leaves out user info, path, query and fragment.
  EXPECT_EQ(u->host, "www.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->origin(), "https://www.example.com:8443");

  auto plain = parse_url("https://h/p");
  // `port` is empty when the URL names none, and port_or_default() then supplies the scheme's own,
  // 443 for https.
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_EQ(plain->fragment, std::nullopt);
  EXPECT_EQ(plain->origin(), "https://h");

  auto mail = parse_url("mailto:x@y");
  // No host at all, unlike the file URL below, whose host is present but empty. The origin "null"
  // is a literal string, given to foo: URLs as well, even with a host and a port.
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_EQ(parse_url("file:///x")->host, "");
  EXPECT_EQ(parse_url("file:///x")->origin(), "null");
  EXPECT_EQ(parse_url("foo://Host:1/")->origin(), "null");
  EXPECT_EQ(parse_url("foo://Host:1/")->port_or_default(), 1);
}

TEST(Url, FormAndPercentCoding) {
  // Form coding turns a space into "+" and escapes "~" and "!", whereas component coding below
  // uses %20 and leaves both alone. The accented letter becomes two escapes, one for each UTF-8
  // byte.
  EXPECT_EQ(form_encode("a b&c=d/é*-._~!"), "a+b%26c%3Dd%2F%C3%A9*-._%7E%21");
  EXPECT_EQ(form_decode("a+b%26c%3dd%2F%C3%A9"), "a b&c=d/é");
  EXPECT_EQ(percent_encode_component("a b/?!'()*~"), "a%20b%2F%3F!'()*~");
  // Decoding does not fail: an escape that is cut short or has no hex digits stays in the text as
  // written.
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(percent_decode("100%"), "100%");
}

}  // namespace
}  // namespace kv3
