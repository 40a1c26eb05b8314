#include "platform/url.h"

#include <gtest/gtest.h>

namespace brinkmoor {
namespace {

TEST(ParseUrl, SerialisesLikeTheStandard) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"HTTP://Proxy:8080/", "http://proxy:8080/"},
      {"https://proxy:443", "https://proxy/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"  http://a/b/../c/./d?x y#f g\t", "http://a/c/d?x%20y#f%20g"},
      {"http://a\\b\\c", "http://a/b/c"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a/%2e%2E/b", "http://a/b"},
      {"http://a/p?q='x'", "http://a/p?q=%27x%27"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"foo://Host/p", "foo://Host/p"},
      {"file:///C:/dir/x.txt", "file:///C:/dir/x.txt"},
      {"file://localhost/etc", "file:///etc"},
      {"http://ExAmPlE.CoM./", "http://example.com./"},
      {"http://\xe4\xbe\x8b\xe3\x81\x88.jp/", "http://xn--r8jz45g.jp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.href);
  }
}

TEST(ParseUrl, RefusesWhatTheStandardRefuses) {
  for (const char* input : {"", "//host/", "http://", "http://a b/", "http://[::1/", "http://1.2.3.4.5/",
                            "http://256.0.0.1/", "http://host:65536/", "http://host:8a/", "http://user@/",
                            "http://a%2fb/", "http://[1::2::3]/", "http://0x100000000/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_url(input));
  }
}

TEST(ParseUrl, ComponentsAndOrigins) {
  auto url = parse_url("https://User:Pw@Host.Example:8443/a/b?q=1#frag").value();
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.username, "User");
  EXPECT_EQ(url.password, "Pw");
  ASSERT_TRUE(url.host);
  EXPECT_EQ(url.host->kind, UrlHost::Kind::Domain);
  EXPECT_EQ(url.host->serialize(), "host.example");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.path_string(), "/a/b");
  EXPECT_EQ(url.query, "q=1");
  EXPECT_EQ(url.fragment, "frag");

  EXPECT_TRUE(same_origin(parse_url("http://127.0.0.1/x").value(), parse_url("http://127.0.0.1:80/y").value()));
  EXPECT_FALSE(same_origin(parse_url("http://127.0.0.1/").value(), parse_url("https://127.0.0.1/").value()));
  EXPECT_FALSE(same_origin(parse_url("http://127.0.0.1:1/").value(), parse_url("http://127.0.0.1:2/").value()));
  auto v4 = parse_url("http://127.0.0.1:9/").value();
  EXPECT_EQ(v4.host->kind, UrlHost::Kind::Ipv4);
  EXPECT_EQ(v4.host->ipv4, 0x7F000001u);
}

TEST(FormUrlencode, EncodesLikeTheFormSerialiser) {
  EXPECT_EQ(form_urlencode({{"a b", "c&d=e"}, {"*-._", "\xc3\xa9~"}}), "a+b=c%26d%3De&*-._=%C3%A9%7E");
}

}  // namespace
}  // namespace brinkmoor
