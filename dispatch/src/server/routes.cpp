/*
 * Answers the HTTP requests of the service: pairing a radio, signing in, identity, update checks
 * and downloads. A request passes admit first, which applies the rate limits and takes a sign-in
 * ticket, and then handle_request, which serves downloads itself and leaves the rest to route. The
 * ticket from admit is handed through to the login handler, which reports the outcome to the
 * sign-in guard. Sessions, pairing codes, limits and accounts live in the shared state; the
 * functions here keep nothing between requests.
 */
#include "routes.hpp"

#include <cctype>
#include <fstream>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/crypto.hpp"
#include "http_util.hpp"
#include "pages.hpp"

namespace orvane::dispatch {
namespace http = boost::beast::http;
using nlohmann::json;

namespace {
constexpr std::string_view kSessionCookie = "orvane_session";

// The common base of most answers. prepare_payload derives Content-Length from the body, so it
// must run after the body is set. A HEAD answer later empties the body without running it again,
// which keeps the length of the GET answer in the header.
Response make(const Request& req, http::status status, std::string_view type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "orvane-dispatch");
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// Invalid UTF-8 in a value is replaced rather than thrown on, so odd text in a name cannot turn an
// answer into an error. Pass public_api as false where cookies are involved: browsers reject a
// wildcard origin on credentialed requests, and such answers name the origin through
// allow_credentialed.
Response json_reply(const Request& req, http::status status, const json& body, bool public_api = true) {
    auto res = make(req, status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace));
    // Pairing and update requests come from the radio's own page on another origin, without cookies.
    if (public_api) res.set(http::field::access_control_allow_origin, "*");
    return res;
}

Response error_json(const Request& req, http::status status, std::string_view text) {
    return json_reply(req, status, {{"error", text}});
}

Response page(const Request& req, http::status status, std::string html) {
    auto res = make(req, status, "text/html; charset=utf-8", std::move(html));
    // The layout carries its CSS in a style element, hence 'unsafe-inline' for styles; scripts,
    // images and other loads stay blocked. frame-ancestors, with X-Frame-Options for older
    // browsers, keeps other sites from framing the approval buttons.
    res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    // Nothing of the page (its code) goes to other sites; our own forms still carry
    // their Origin (under no-referrer a browser sends "Origin: null").
    res.set("Referrer-Policy", "same-origin");
    return res;
}

// Splits on slashes and skips empty parts: "/updates//linux/" gives "updates" and "linux". The
// results are views into the caller's text, so they must not outlive the request they came from.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        // Leaves the slash at the front, and the next round strips it.
        path.remove_prefix(slash);
    }
    return out;
}

// Returns the session named by the cookie, or nothing. A session found in the table is still
// checked against the account's last forced sign-out, so ending sessions needs no search through
// the table.
std::optional<WebSession> session_of(SharedState& s, const Request& req) {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return std::nullopt;
    const std::string id = cookie_value(sv(it->value()), kSessionCookie);
    auto ws = s.sessions().find(id);
    // Ended by an operator (password change, revocation, disabling) since it was made.
    if (ws) {
        auto ended = s.store().signed_out_at(ws->account.id);
        // Equality counts as ended: a session made in the same clock tick as the sign-out is
        // dropped as well. It is removed here, when it is next used.
        if (ended && ws->created_at <= *ended) {
            s.sessions().remove(id);
            return std::nullopt;
        }
    }
    return ws;
}

// Loopback pages (development) and the radio's own scheme may read /api/me with cookies.
bool credentialed_origin(const SharedState& s, std::string_view origin) {
    // Configured origins must match in full, scheme and port included.
    for (const auto& o : s.options().cors_origins)
        if (o == origin) return true;
    if (origin.starts_with("orvane://")) return true;
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!origin.starts_with(prefix)) continue;
        auto rest = origin.substr(prefix.size());
        if (rest.empty() || rest.front() == ':') return true;
    }
    return false;
}

// What `Authorization: Bearer <device token>` says: no token at all, the token's account, or the
// service's refusal of the token. The radio's own page has no cookie of ours, only its device
// token, and forgets the token only on an explicit refusal, so the two refusals are named.
struct BearerAnswer {
    // Both fields empty means no token was sent, and then the caller may fall back to the cookie.
    std::optional<Account> account;
    const char* refusal = nullptr; // "unknown_device" or "revoked_device"
};

BearerAnswer bearer_account(SharedState& s, const Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return {};
    std::string_view value = sv(it->value());
    constexpr std::string_view scheme = "Bearer ";
    // A header with nothing after the scheme counts as no token, not as a refused one.
    if (value.size() <= scheme.size()) return {};
    // The scheme name is matched without regard to case, so "bearer abc" works too. The casts
    // matter because tolower is undefined for negative char values.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return {};
    value.remove_prefix(scheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) return {};
    // The lookup goes by digest, so the token itself is not handed to the store.
    auto device = s.store().device_by_token_digest(token_digest(value));
    if (!device) return {std::nullopt, "unknown_device"};
    // A disabled account's device is refused by the same name: the radio unpairs.
    if (device->refused()) return {std::nullopt, "revoked_device"};
    return {device->account, nullptr};
}

// Echoes the caller's origin, since a credentialed answer may not use "*". An origin that is not
// on the list gets no permission header, and the browser then withholds the answer from the page.
void allow_credentialed(SharedState& s, const Request& req, Response& res) {
    if (auto o = req.find(http::field::origin); o != req.end() && credentialed_origin(s, sv(o->value()))) {
        res.set(http::field::access_control_allow_origin, o->value());
        res.set(http::field::access_control_allow_credentials, "true");
    }
    // Set even when no origin matched, because the answer depends on that header either way and a
    // cache must not reuse it across origins.
    res.set(http::field::vary, "Origin");
}

// A device token takes precedence over the cookie. The session is consulted only when no token was
// sent: a refused token yields 401 with its reason even if the browser is also signed in, so the
// radio learns of the refusal.
Response me(SharedState& s, const Request& req) {
    BearerAnswer bearer = bearer_account(s, req);
    std::optional<Account> acc = bearer.account;
    if (!acc && !bearer.refusal)
        if (auto ws = session_of(s, req)) acc = ws->account;
    Response res =
        acc ? json_reply(req, http::status::ok, {{"callsign", acc->callsign}, {"username", acc->username}}, false)
        : bearer.refusal ? json_reply(req, http::status::unauthorized, {{"error", bearer.refusal}}, false)
                         : json_reply(req, http::status::unauthorized, {{"error", "not signed in"}}, false);
    allow_credentialed(s, req, res);
    return res;
}

// Preflight for the radio page's credentialed GET with the Authorization header.
Response me_preflight(SharedState& s, const Request& req) {
    Response res{http::status::no_content, req.version()};
    res.set(http::field::server, "orvane-dispatch");
    res.keep_alive(req.keep_alive());
    allow_credentialed(s, req, res);
    res.set(http::field::access_control_allow_headers, "Authorization");
    res.set(http::field::access_control_allow_methods, "GET");
    return res;
}

// 429 with Retry-After; one log line when a burst starts (`what`, or nothing), never the password.
Response too_many(const Request& req, int retry_after_s, const std::string& what) {
    if (!what.empty()) log_line("[limit] " + what + " blocked; retry after " + std::to_string(retry_after_s) + " s");
    auto res = error_json(req, http::status::too_many_requests, "too many attempts; try again later");
    // Never less than 1, so a client is not told to retry at once when the wait rounds down to 0.
    res.set(http::field::retry_after, std::to_string(std::max(1, retry_after_s)));
    return res;
}

// Returns nothing when the request may go on, otherwise the finished 429. It asks the limiter to
// count the request, so call it once per request.
std::optional<Response> limited(const Request& req, RateLimiter& limiter, const std::string& key,
                                const std::string& what) {
    auto v = limiter.take(key);
    if (v.allowed) return std::nullopt;
    // The text is passed on only for the refusal that starts a burst; the later ones give too_many
    // an empty string and are not logged.
    return too_many(req, v.retry_after_s, v.burst_started ? what : std::string());
}

Response pair_start(SharedState& s, const Request& req) {
    auto started = s.pairing().start();
    // The code itself stays out of the log, since it identifies a pairing that is still open.
    log_line("[pair] code issued" + std::string(s.options().demo ? " (approved for demo)" : ""));
    return json_reply(req, http::status::ok, {{"code", started.code}, {"expires_in", started.expires_in}});
}

Response pair_poll(SharedState& s, const Request& req) {
    // On the way out a claimed token could not be answered: the code stays for the next start.
    if (s.stopping()) return busy(req);
    // Polling is more than a read: a claimed answer carries the new device token, which is why the
    // stopping check comes before it.
    auto answer = s.pairing().poll(query_param(sv(req.target()), "code"));
    switch (answer.kind) {
    case PollAnswer::pending:
        return json_reply(req, http::status::ok, {{"status", "pending"}});
    case PollAnswer::claimed:
        log_line("[pair] code claimed; new device token issued");
        return json_reply(req, http::status::ok, {{"status", "claimed"}, {"token", answer.token}});
    default:
        return error_json(req, http::status::not_found, "unknown or expired code");
    }
}

// GET /radio/pair?code=: sign in, then approve or refuse.
Response pair_page(SharedState& s, const Request& req) {
    // The checks run in a fixed order: the form of the code, then the session, then the code's
    // state. A visitor who is not signed in gets the sign-in page for a well-formed code whether
    // or not it exists.
    const std::string raw = query_param(sv(req.target()), "code");
    if (raw.empty()) return page(req, http::status::ok, pages::enter_code());
    auto code = Pairing::normalize(raw);
    if (!code) return page(req, http::status::bad_request, pages::enter_code("That is not a pairing code."));
    auto ws = session_of(s, req);
    if (!ws) return page(req, http::status::ok, pages::sign_in(Pairing::display(*code)));
    auto pc = s.store().find_code(*code);
    // The expiry moment itself is already too late: with expires_at at 300000, a request at 299999
    // is accepted and one at 300000 is not.
    if (!pc || s.clock().now_ms() >= pc->expires_at)
        return page(
            req, http::status::not_found,
            pages::message("Code not found", "This code is unknown or has expired. Ask the radio for a new one."));
    if (pc->status != CodeStatus::pending)
        return page(req, http::status::conflict, pages::message("Code already used", "This code was already decided."));
    // The session's csrf value goes into the form here, and pair_decide compares it when the form
    // comes back.
    return page(req, http::status::ok, pages::approve(Pairing::display(*code), ws->account.callsign, ws->csrf));
}

// Compares only the start of the value, so a parameter such as "; charset=UTF-8" may follow.
bool is_form(const Request& req) {
    auto it = req.find(http::field::content_type);
    return it != req.end() && it->value().starts_with("application/x-www-form-urlencoded");
}

// Forms are posted by our own pages only. A browser names the page a POST came from
// (Origin, and Sec-Fetch-Site); another site's form is refused, so it can neither sign
// a visitor into an account of its choosing (login CSRF) nor decide for them. Clients
// that are not browsers send neither header and have nothing to forge.
bool cross_site(const SharedState& s, const Request& req) {
    // A browser that says where the form came from decides it.
    if (auto site = req.find("Sec-Fetch-Site"); site != req.end()) {
        // "none" stands for a request the user started directly, such as from a bookmark.
        // "same-site" is refused along with "cross-site", so a page on a sibling subdomain cannot
        // post these forms either.
        const std::string_view v = sv(site->value());
        return v != "same-origin" && v != "none";
    }
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return false;
    const std::string_view o = sv(origin->value());
    // The comparison is exact, so the option has to be written as browsers send an origin: scheme,
    // host and any non-default port, without a trailing slash.
    if (s.options().public_origin) return o != *s.options().public_origin;
    // Without a public origin the page was loaded from whatever name the browser used.
    auto host = req.find(http::field::host);
    // There is an Origin but nothing to compare it with, so the request is refused.
    if (host == req.end()) return true;
    for (std::string_view scheme : {"http://", "https://"})
        if (o.starts_with(scheme) && o.substr(scheme.size()) == sv(host->value())) return false;
    return true;
}

Response refused_cross_site(const Request& req) {
    return page(req, http::status::forbidden,
                pages::message("Not from this site", "Open the pairing link again and sign in on its page."));
}

// Checks a password and, on success, opens a session and redirects to the approval page. The
// ticket usually comes from admit, and once it is allowed it ends in exactly one report to the
// guard on the return paths here: dropped, failed or succeeded. A new return after the ticket is
// taken has to report as well.
Response pair_login(SharedState& s, const Request& req, const std::string& client,
                    const std::shared_ptr<SignInGuard::Ticket>& admitted) {
    // Both refusals come before a ticket is taken, and admit tests the same conditions, so a
    // malformed or foreign form does not count as a sign-in attempt.
    if (!is_form(req))
        return page(req, http::status::unsupported_media_type, pages::message("Error", "Send the form."));
    if (cross_site(s, req)) return refused_cross_site(req);
    auto form = parse_pairs(req.body());
    auto code = Pairing::normalize(form["code"]);
    // A code that does not parse does not stop the sign-in; it leaves display empty, and the
    // visitor lands on the page that asks for a code.
    std::string display = code ? Pairing::display(*code) : std::string();
    auto ticket = admitted;
    // Without a ticket from admit the guard is asked here, so a sign-in does not get past the
    // limits by arriving another way. When there is one, asking again would count the attempt
    // twice.
    if (!ticket) {
        ticket = std::make_shared<SignInGuard::Ticket>(s.sign_in_guard().admit(client, form["username"]));
        if (!ticket->allowed) return too_many(req, ticket->retry_after_s, ticket->blocked);
    }
    if (s.stopping()) {
        // No password was checked, so the ticket is given back as neither a failure nor a success.
        s.sign_in_guard().dropped(*ticket);
        return busy(req);
    }
    // The costly step, which hashes the password; everything that can refuse the request more
    // cheaply comes before it.
    auto acc = s.store().check_password(form["username"], form["password"]);
    if (!acc) {
        s.sign_in_guard().failed(*ticket);
        log_line("[pair] sign-in refused");
        // The same text covers an unknown name and a wrong password, so the answer does not tell
        // which accounts exist.
        return page(req, http::status::unauthorized, pages::sign_in(display, "Wrong username or password."));
    }
    s.sign_in_guard().succeeded(*ticket);
    // The cookie lasts 43200 s, which is 12 hours. HttpOnly hides it from page scripts, and
    // SameSite=Lax still sends it when a pairing link is opened from elsewhere but not with
    // another site's POST.
    std::string cookie = std::string(kSessionCookie) + "=" + s.sessions().create(*acc) +
                         "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
    // Behind a proxy the redirect names the public origin; without one it stays
    // relative, so a page opened as localhost is not sent to 127.0.0.1 (and its cookie lost).
    const std::string origin = s.options().public_origin.value_or("");
    // Added only for an https origin, since browsers may discard a Secure cookie that arrives over
    // plain http.
    if (origin.starts_with("https://")) cookie += "; Secure";
    // 303 makes the browser follow with a GET, so reloading the approval page does not send the
    // password again.
    Response res = make(req, http::status::see_other, "text/plain; charset=utf-8", "Signed in.\n");
    res.set(http::field::location,
            origin + (code ? "/radio/pair?code=" + url_encode(display) : std::string("/radio/pair")));
    res.set(http::field::set_cookie, cookie);
    log_line("[pair] " + log_text(acc->username) + " signed in");
    return res;
}

// Records the visitor's decision on a code. The form type, its origin, the session and the csrf
// value are all checked before the code is touched, since an approval pairs a radio to the
// session's account.
Response pair_decide(SharedState& s, const Request& req) {
    if (!is_form(req))
        return page(req, http::status::unsupported_media_type, pages::message("Error", "Send the form."));
    if (cross_site(s, req)) return refused_cross_site(req);
    auto ws = session_of(s, req);
    auto form = parse_pairs(req.body());
    // The session may have ended while the page was open. The code is carried into the sign-in
    // form, so the visitor can continue where they were.
    if (!ws) return page(req, http::status::unauthorized, pages::sign_in(form["code"], "Please sign in again."));
    // A form made for another session fails here, including one left open from before a new
    // sign-in.
    if (!equal_secret(form["csrf"], ws->csrf))
        return page(req, http::status::forbidden,
                    pages::message("Form expired", "This form is no longer valid. Open the pairing link again."));
    const std::string decision = form["decision"];
    // Both words are checked by name. Without this, a missing or misspelt field would make approve
    // false and be recorded as a refusal.
    if (decision != "approve" && decision != "refuse")
        return page(req, http::status::bad_request, pages::message("Error", "Choose approve or refuse."));
    const bool approve = decision == "approve";
    // The page may have been open for a while, so the code can have expired or been decided
    // elsewhere since it was shown; decide reports these cases itself.
    switch (s.pairing().decide(form["code"], ws->account, approve)) {
    case CodeDecision::done:
        log_line("[pair] code " + std::string(approve ? "approved" : "refused") + " by " +
                 log_text(ws->account.username));
        return approve ? page(req, http::status::ok,
                              pages::message("Radio approved", "The radio is now paired as " + ws->account.callsign +
                                                                   ". You can close this page."))
                       : page(req, http::status::ok, pages::message("Radio refused", "The code was refused."));
    case CodeDecision::already_decided:
        return page(req, http::status::conflict, pages::message("Code already used", "This code was already decided."));
    default:
        return page(
            req, http::status::not_found,
            pages::message("Code not found", "This code is unknown or has expired. Ask the radio for a new one."));
    }
}

// Answers 400 for an unreadable version, 204 when there is nothing newer and 200 with a manifest
// otherwise. A service without a catalog also says 204, so a client sees no difference between
// that and being up to date.
Response update_check(SharedState& s, const Request& req, std::string_view target, std::string_view arch,
                      std::string_view current) {
    auto v = parse_version(current);
    if (!v) return error_json(req, http::status::bad_request, "not a version");
    const UpdateCatalog* cat = s.updates();
    std::optional<Release> r = cat ? cat->newer_than(target, arch, *v) : std::nullopt;
    if (!r) {
        Response res{http::status::no_content, req.version()};
        res.set(http::field::server, "orvane-dispatch");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        return res;
    }
    // The download URLs in the manifest need a full origin: the public one behind a proxy,
    // otherwise the service's own.
    std::string origin = s.options().public_origin.value_or(s.origin());
    return json_reply(req, http::status::ok, UpdateCatalog::manifest(*r, target, arch, origin));
}

// Needs all five segments, which handle_request checks before calling. The path that is opened is
// the one the catalog returns for the four names, and names it does not know give 404.
Reply download(SharedState& s, const Request& req, const std::vector<std::string_view>& seg) {
    const UpdateCatalog* cat = s.updates();
    auto file = cat ? cat->package_file(seg[1], seg[2], seg[3], seg[4]) : std::nullopt;
    if (!file) return {not_found(req), std::nullopt};
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing, so a package
    // removed since the catalog was read becomes 404 like an unknown one.
    const auto size = std::filesystem::file_size(*file, ec);
    if (!*in || ec) return {not_found(req), std::nullopt};
    auto res = make(req, http::status::ok, "application/octet-stream", {});
    res.set(http::field::content_disposition, std::string("attachment; filename=\"" + std::string(seg[4]) + "\""));
    // The response body stays empty; the open stream and its size travel beside it, so a large
    // package is not loaded into memory here.
    return {std::move(res), Reply::File{std::move(in), size}};
}

} // namespace

// Declared ahead because handle_request calls it before its definition.
Response route(SharedState& s, const Request& req, const std::string& client, const Admission& admitted);

// A temporary 503 that asks the client to come back after a second. The handlers here use it when
// the service is stopping.
Response busy(const Request& req) {
    auto res = make(req, http::status::service_unavailable, "application/json", R"({"error":"busy"})");
    res.set(http::field::retry_after, "1");
    return res;
}

namespace {
bool post_to(const Request& req, std::string_view path) {
    return req.method() == http::verb::post && path_of(sv(req.target())) == path;
}
} // namespace

// Decides before the real work whether a request may go on. An empty refused means yes; a refusal
// is a complete reply, with the delay to hold it back for. Requests outside the three limited
// routes pass uncounted.
Admission admit(SharedState& s, const Request& req, const std::string& client) {
    Admission a;
    auto slowly = [&](Response res) {
        Reply r;
        r.res = std::move(res);
        r.delay_ms = s.options().limited_answer_delay_ms;
        return r;
    };
    const std::string_view path = path_of(sv(req.target()));
    // The same tests as in pair_login: a form that fails them takes no ticket and is refused
    // there, without counting against an address or an account.
    if (post_to(req, "/radio/pair/login") && is_form(req) && !cross_site(s, req)) {
        // Set even if the ticket is refused, so the caller can tell a sign-in from other requests
        // in both cases.
        a.sign_in = true;
        auto form = parse_pairs(req.body());
        a.ticket = std::make_shared<SignInGuard::Ticket>(s.sign_in_guard().admit(client, form["username"]));
        if (!a.ticket->allowed) {
            std::string what;
            // An empty blocked text leaves what empty, and too_many then logs nothing. The
            // username is added only when the text mentions an account, and goes through log_text
            // because the client chose it.
            if (!a.ticket->blocked.empty())
                what = a.ticket->blocked + (a.ticket->blocked.find("account") != std::string::npos
                                                ? " (\"" + log_text(form["username"]) + "\")"
                                                : std::string());
            a.refused = slowly(too_many(req, a.ticket->retry_after_s, what));
        }
    } else if (post_to(req, "/api/radio/pair/start")) {
        if (auto r = limited(req, s.pair_start_by_address(), client, "pairing start from " + client))
            a.refused = slowly(std::move(*r));
    } else if (path == "/api/radio/pair/poll" &&
               (req.method() == http::verb::get || req.method() == http::verb::head)) {
        // Refused polls are answered with no delay, unlike refused sign-ins and pairing starts.
        if (auto r = limited(req, s.pair_poll_by_address(), client, "pairing polls from " + client))
            a.refused = Reply{std::move(*r), std::nullopt, false, 0};
    }
    // Only a refused poll can get here with HEAD, as the other two routes require POST. Clearing
    // the body leaves the Content-Length already in the header.
    if (a.refused && req.method() == http::verb::head) {
        a.refused->head_only = true;
        a.refused->res.body().clear();
    }
    return a;
}

// The answer for a sign-in that could not get its turn. The empty text keeps it out of the log,
// and the delay slows clients that retry at once.
Reply sign_in_busy(SharedState& s, const Request& req) {
    Reply r;
    r.res = too_many(req, 1, {});
    r.delay_ms = s.options().limited_answer_delay_ms;
    return r;
}

Reply handle_request(SharedState& s, const Request& req, const std::string& client, const Admission& admitted) {
    Reply reply;
    const auto seg = segments(path_of(sv(req.target())));
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    // Downloads are served here rather than in route because their reply can carry a file, while
    // route returns only a response. Other methods fall through to route and get 405.
    if (seg.size() == 5 && seg[0] == "downloads" && get) {
        // route catches its own exceptions, but download runs outside it and needs this handler.
        try {
            reply = download(s, req, seg);
        } catch (const std::exception& e) {
            log_line(std::string("[http] download failed: ") + e.what());
            reply.res =
                make(req, http::status::internal_server_error, "application/json", R"({"error":"internal error"})");
        }
    } else {
        reply.res = route(s, req, client, admitted);
    }
    if (req.method() == http::verb::head) {
        // The GET answer's header, Content-Length included, and no body: a body here
        // would be read as the start of the next answer on this connection.
        reply.head_only = true;
        // A file reply already has an empty body; its file stays attached, and head_only marks
        // that just the header is wanted.
        if (!reply.file) reply.res.body().clear();
    }
    return reply;
}

Response not_found(const Request& req) {
    return make(req, http::status::not_found, "application/json", R"({"error":"not found"})");
}

// Picks the handler by path first and method second, so a known path with the wrong method gives
// 405 and an unknown path 404. Fixed paths must match exactly: "/healthz/" is not "/healthz".
Response route(SharedState& s, const Request& req, const std::string& client, const Admission& admitted) {
    try {
        const std::string_view path = path_of(sv(req.target()));
        const auto seg = segments(path);
        const auto method = req.method();
        const bool get = method == http::verb::get || method == http::verb::head;
        // Must come before the general OPTIONS answer, whose wildcard origin would make browsers
        // refuse the credentialed request to /api/me.
        if (method == http::verb::options && path == "/api/me") return me_preflight(s, req);
        if (method == http::verb::options) {
            Response res{http::status::no_content, req.version()};
            res.set(http::field::access_control_allow_methods, "GET, POST");
            res.set(http::field::access_control_allow_headers, "Accept, Content-Type");
            res.set(http::field::access_control_allow_origin, "*");
            res.keep_alive(req.keep_alive());
            return res;
        }
        // Returns nothing when the method fits, otherwise the 405 to send, so each route can check
        // and leave in one line.
        auto only = [&](bool ok) {
            return ok ? std::optional<Response>()
                      : std::optional(make(req, http::status::method_not_allowed, "application/json",
                                           R"({"error":"method not allowed"})"));
        };
        if (path == "/healthz") {
            if (auto r = only(get)) return *r;
            return json_reply(req, http::status::ok, {{"status", "ok"}, {"units", s.hub().unit_count()}});
        }
        if (path == "/api/radio/pair/start") {
            if (auto r = only(method == http::verb::post)) return *r;
            return pair_start(s, req); // counted by admit
        }
        if (path == "/api/radio/pair/poll") {
            if (auto r = only(get)) return *r;
            return pair_poll(s, req);
        }
        if (path == "/api/me") {
            if (auto r = only(get)) return *r;
            return me(s, req);
        }
        if (path == "/radio/pair") {
            if (auto r = only(get)) return *r;
            return pair_page(s, req);
        }
        if (path == "/radio/pair/login") {
            if (auto r = only(method == http::verb::post)) return *r;
            return pair_login(s, req, client, admitted.ticket);
        }
        if (path == "/radio/pair/decide") {
            if (auto r = only(method == http::verb::post)) return *r;
            return pair_decide(s, req);
        }
        if (path == "/version/latest") {
            if (auto r = only(get)) return *r;
            // Without a catalog the answer is an empty object, still with status 200.
            return json_reply(req, http::status::ok, s.updates() ? s.updates()->latest() : json::object());
        }
        // "/updates/linux/x86_64/1.2.0" has four segments, and the last three are the target, the
        // architecture and the version the client runs now.
        if (seg.size() == 4 && seg[0] == "updates") {
            if (auto r = only(get)) return *r;
            return update_check(s, req, seg[1], seg[2], seg[3]);
        }
        // handle_request has already taken GET and HEAD for this shape, so through it only other
        // methods arrive here, and they get 405.
        if (seg.size() == 5 && seg[0] == "downloads") {
            if (auto r = only(get)) return *r;
            return not_found(req);
        }
        return not_found(req);
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the client gets a fixed message that reveals
        // nothing of the cause.
        log_line(std::string("[http] request failed: ") + e.what());
        return make(req, http::status::internal_server_error, "application/json", R"({"error":"internal error"})");
    }
}

} // namespace orvane::dispatch
