/*
 * Builds the HTML of the pairing pages as strings. Each page composes a body and passes it to one
 * shared layout, which adds the head, the styles and the heading. There is no state and no I/O:
 * callers pass plain text, which is escaped here as it enters the markup, and they choose the
 * status and headers themselves.
 */
#include "pages.hpp"

#include "http_util.hpp"

namespace orvane::dispatch::pages {
namespace {
// The title is escaped here, but body is inserted as it stands. Whoever builds a body must escape
// the values in it first, or their text would become markup.
std::string layout(std::string_view title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_escape(title) +
           " - Orvane Dispatch</title>"
           "<style>body{font-family:system-ui,sans-serif;background:#15181b;color:#e8e8e8;display:flex;"
           "justify-content:center;padding-top:10vh}main{background:#22272c;padding:2rem 2.5rem;border-radius:12px;"
           "min-width:20rem;max-width:28rem}h1{font-size:1.3rem;margin-top:0}label{display:block;margin:.8rem 0 .2rem}"
           "input{width:100%;box-sizing:border-box;padding:.5rem;font-size:1rem}"
           "button{margin-top:1rem;margin-right:.5rem;padding:.55rem 1.2rem;font-size:1rem;cursor:pointer}"
           ".code{font:700 2rem ui-monospace,monospace;letter-spacing:.2rem;color:#ffb547;margin:.5rem 0}"
           ".error{color:#ff7b72}</style></head><body><main><h1>" +
           html_escape(title) + "</h1>" + body + "</main></body></html>\n";
}
// An empty error yields no element at all, so a page can add this line unconditionally.
std::string error_line(std::string_view e) {
    return e.empty() ? std::string() : "<p class=\"error\" role=\"alert\">" + html_escape(e) + "</p>";
}
} // namespace

// The form uses GET, so the typed code comes back as /radio/pair?code=..., the same address a
// direct link uses.
std::string enter_code(std::string_view error) {
    return layout("Pair a radio",
                  error_line(error) +
                      "<form method=\"get\" action=\"/radio/pair\"><label for=\"code\">Code shown on the radio</label>"
                      "<input id=\"code\" name=\"code\" autocomplete=\"off\" autofocus required>"
                      "<button type=\"submit\">Continue</button></form>");
}

// The code travels through the sign-in in a hidden field, so the visitor can be sent on to its
// approval page afterwards. It may be empty, when the submitted code did not parse.
std::string sign_in(std::string_view code, std::string_view error) {
    return layout(
        "Sign in to pair your radio",
        error_line(error) + "<p>Code <span class=\"code\">" + html_escape(code) +
            "</span></p><form method=\"post\" action=\"/radio/pair/login\">"
            "<input type=\"hidden\" name=\"code\" value=\"" +
            html_escape(code) +
            "\">"
            "<label for=\"username\">Username</label>"
            "<input id=\"username\" name=\"username\" autocomplete=\"username\" required autofocus>"
            "<label for=\"password\">Password</label>"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
            "<button type=\"submit\">Sign in</button></form>");
}

// Both buttons share the name "decision", and a browser submits only the one pressed. The hidden
// csrf value ties the form to the session it was made for, and the code is sent back in its
// display form.
std::string approve(std::string_view code_display, std::string_view callsign, std::string_view csrf) {
    return layout("Approve this radio?",
                  "<p>A radio asks to join the dispatch service as <strong>" + html_escape(callsign) +
                      "</strong>. Approve it only if the radio in front of you shows this code:</p>"
                      "<p class=\"code\">" +
                      html_escape(code_display) +
                      "</p>"
                      "<form method=\"post\" action=\"/radio/pair/decide\">"
                      "<input type=\"hidden\" name=\"code\" value=\"" +
                      html_escape(code_display) +
                      "\">"
                      "<input type=\"hidden\" name=\"csrf\" value=\"" +
                      html_escape(csrf) +
                      "\">"
                      "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>"
                      "<button type=\"submit\" name=\"decision\" value=\"refuse\">Refuse</button></form>");
}

// The text is escaped too, so callers can put a callsign in it but no markup.
std::string message(std::string_view title, std::string_view text) {
    return layout(title, "<p>" + html_escape(text) + "</p>");
}

} // namespace orvane::dispatch::pages
