// What reaches the system's URL opener: only http(s) addresses with a host,
// parsed and written out again with everything a URL may not hold encoded.
#include "platform/url_launch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orvane::platform::web_address_for_opener;

TEST(WebAddressForOpener, OnlyParsedReEncodedWebAddressesPass) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"https://dispatch.orvane.net/radio/pair?code=HJRW-LSMR",
         "https://dispatch.orvane.net/radio/pair?code=HJRW-LSMR"},
        {"HTTP://Dispatch.Orvane.NET:8443/A/b", "http://dispatch.orvane.net:8443/A/b"},
        {"http://127.0.0.1:47180", "http://127.0.0.1:47180"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        // Kept: escapes already there, and what a URL may hold.
        {"https://h/a%20b?q=1&r=(2)#frag", "https://h/a%20b?q=1&r=(2)#frag"},
        // Encoded: blanks, quotes, backslashes, controls, a second '#', a lone '%', bytes past ASCII.
        {"https://h/a b\"c\\d", "https://h/a%20b%22c%5Cd"},
        {"https://h/x\r\ny\t", "https://h/x%0D%0Ay%09"},
        {"https://h/p#a#b", "https://h/p#a%23b"},
        {"https://h/100%", "https://h/100%25"},
        {"https://h/%zz", "https://h/%25zz"},
        {"https://h/caf\xc3\xa9", "https://h/caf%C3%A9"},
        {"https://h/<script>{x}|^`", "https://h/%3Cscript%3E%7Bx%7D%7C%5E%60"},
        // Refused: other schemes, no host, user names, odd hosts and ports.
        {"file:///C:/Windows/System32/calc.exe", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"ms-settings:display", std::nullopt},
        {"C:\\Windows\\notepad.exe", std::nullopt},
        {"\\\\server\\share\\x.exe", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://user:pw@evil.example/", std::nullopt},
        {"https://good.example@evil.example/", std::nullopt},
        {"https://h\\evil/", std::nullopt},
        {"https://h x/", std::nullopt},
        {"https://h\xc3\xa9/", std::nullopt},
        {"https://h:/", std::nullopt},
        {"https://h:0/", std::nullopt},
        {"https://h:65536/", std::nullopt},
        {"https://h:80a/", std::nullopt},
        {"https://[zz::1]/", std::nullopt},
        {"https://-h/", std::nullopt},
        {" https://h/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web_address_for_opener(c.in), c.out) << c.in;
}

} // namespace
