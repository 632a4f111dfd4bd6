/*
 * Turns a command name and a JSON argument object into a call on the window manager, the
 * push-to-talk engine or a shell callback, and the outcome into a Reply. dispatch finds the name
 * in a fixed table, builds one Args for the call and runs the handler. A handler with arguments
 * reads them all, asks failed() once and acts only after that, so a bad argument leaves nothing
 * half done. Args keeps the first error, which is what allows several reads in a row before the
 * check. The engine and window manager pointers must be set, while the two callbacks may be empty.
 */
#include "commands.h"

#include "ptt/engine.h"
#include "window/manager.h"

#include <algorithm>
#include <array>
#include <variant>

namespace orvane::commands {
namespace {

// Argument decoding: a missing key or a value of the wrong type fails the
// call before any effect, naming the command, the key and the reason.
class Args {
public:
    // Keeps a view and a reference, no copies, so the name and the JSON must outlive the object.
    // dispatch creates it on the stack for a single call.
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    // An empty result means that an error has been recorded; handlers dereference the value only
    // after failed() has said no. Whole numbers and fractions are both accepted.
    std::optional<double> number(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_number()) return wrong(key, "a number", *v);
        return v->get<double>();
    }
    // Nothing is converted: 0, 1 or the text "true" fails as a wrong type.
    std::optional<bool> boolean(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return wrong(key, "a boolean", *v);
        return v->get<bool>();
    }
    std::optional<std::string> text(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return wrong(key, "a string", *v);
        return v->get<std::string>();
    }
    // A binding, or JSON null for none: the outer optional is empty on failure.
    std::optional<std::optional<ptt::Binding>> binding_or_null(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        // Null is a valid answer here: the outer optional is set and the inner one empty. A
        // missing key still fails in find, so a binding is cleared only when the caller says so.
        if (v->is_null()) return std::optional<ptt::Binding>{};
        auto parsed = ptt::binding_from_json(*v);
        if (!parsed) {
            fail(key, parsed.error);
            return std::nullopt;
        }
        return std::optional<ptt::Binding>{parsed.value};
    }
    // Fails in two ways: text() has already recorded a missing key or wrong type, while a name
    // that is no control is recorded here.
    std::optional<ptt::ControlAction> action(const char* key) {
        auto name = text(key);
        if (!name) return std::nullopt;
        auto action = ptt::control_action_from_name(*name);
        if (!action)
            fail(key, "unknown control '" + *name + "', expected `channel-up`, `channel-down`, `emergency` or `ptt-b`");
        return action;
    }
    std::optional<ptt::Binding> binding(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        auto parsed = ptt::binding_from_json(*v);
        // The value is passed on even after a parse error, so callers must go by failed() and not
        // by what is returned.
        if (!parsed) fail(key, parsed.error);
        return parsed.value;
    }

    // An empty error_ stands for success. This works because the messages written in this class
    // begin with fixed text and so are never empty.
    bool failed() const { return !error_.empty(); }
    Reply failure() const { return Reply::fail(error_); }

private:
    // The reading methods all start here. After a first error it returns null at once, so later
    // reads do nothing. The pointer refers into the caller's JSON.
    const Json* find(const char* key) {
        if (failed()) return nullptr;
        if (!args_.is_object()) {
            error_ = "invalid args for command " + std::string(command_) + ": expected an object, found " +
                     std::string(args_.type_name());
            return nullptr;
        }
        auto it = args_.find(key);
        if (it == args_.end()) {
            fail(key, "missing required key");
            return nullptr;
        }
        return &*it;
    }
    // Returning nullopt lets a reader record the error and leave in one statement, whatever its
    // value type. An x of "5" for set_hit_rect ends in "expected a number, found string".
    std::nullopt_t wrong(const char* key, const char* expected, const Json& found) {
        fail(key, std::string("expected ") + expected + ", found " + found.type_name());
        return std::nullopt;
    }
    void fail(const char* key, const std::string& reason) {
        // The first error wins: if x and y are both missing, the reply names x.
        if (!failed())
            error_ = "invalid args `" + std::string(key) + "` for command " + std::string(command_) + ": " + reason;
    }

    std::string_view command_;
    const Json& args_;
    std::string error_;
};

// A set Error becomes a failed reply with its text, an empty one a successful reply holding JSON
// null.
Reply from_error(const Error& err) { return err ? Reply::fail(*err) : Reply::ok(nullptr); }

using Handler = Reply (*)(const Context&, Args&);

struct Command {
    std::string_view name;
    // A plain function pointer lets the table of commands be constexpr.
    Handler run;
};

Reply quit_app(const Context& ctx, Args&) {
    // Saving the position and stopping the hook thread come before the exit
    // request; the reply may never be seen.
    if (ctx.quit_overlay) ctx.quit_overlay();
    return Reply::ok(nullptr);
}

Reply set_hit_rect(const Context& ctx, Args& a) {
    auto x = a.number("x");
    auto y = a.number("y");
    auto w = a.number("width");
    auto h = a.number("height");
    if (a.failed()) return a.failure();
    return from_error(ctx.windows->set_hit_rect(*x, *y, *w, *h));
}

// {"scale": 0.75 to 1.5}: the radio's size as a factor of its defined size.
Reply set_window_scale(const Context& ctx, Args& a) {
    auto scale = a.number("scale");
    if (a.failed()) return a.failure();
    // Only the type is checked in this handler; a refusal by the window manager comes back as the
    // error text.
    return from_error(ctx.windows->set_window_scale(*scale));
}

Reply open_external(const Context& ctx, Args& a) {
    auto url = a.text("url");
    if (a.failed()) return a.failure();
    // Checked before the launcher is looked at, so an address with another scheme never gets to
    // the system and is refused in the same words with or without a launcher.
    if (!is_openable_url(*url)) return Reply::fail(std::string(NON_HTTP_URL));
    if (!ctx.launch_url) return Reply::fail("no URL handler is available");
    return from_error(ctx.launch_url(*url));
}

Reply set_ptt_binding(const Context& ctx, Args& a) {
    auto b = a.binding("binding");
    if (a.failed()) return a.failure();
    if (auto err = ctx.ptt->set_ptt_binding(*b)) return Reply::fail(*err);
    // Replies with the parsed binding written back as JSON, not with the raw argument, so the UI
    // sees the form the host understood.
    return Reply::ok(ptt::binding_to_json(*b));
}

Reply get_ptt_binding(const Context& ctx, Args&) {
    auto b = ctx.ptt->get_ptt_binding();
    return Reply::ok(b ? ptt::binding_to_json(*b) : Json(nullptr));
}

Reply set_control_binding(const Context& ctx, Args& a) {
    auto action = a.action("action");
    auto b = a.binding_or_null("binding");
    if (a.failed()) return a.failure();
    // *b is the inner optional. An empty one is handed to the engine as no binding and answered
    // with null below.
    if (auto err = ctx.ptt->set_control_binding(*action, *b)) return Reply::fail(*err);
    return Reply::ok(*b ? ptt::binding_to_json(**b) : Json(nullptr));
}

// {"channel-up": binding or null, "channel-down": ..., "emergency": ..., "ptt-b": ...}
Reply get_control_bindings(const Context& ctx, Args&) {
    Json out = Json::object();
    // Relies on the ControlAction values running from 0 without gaps. Unbound actions get null, so
    // the UI finds a key for each of them, in enum order because ordered_json keeps the order of
    // insertion.
    for (std::size_t i = 0; i < ptt::CONTROL_ACTION_COUNT; ++i) {
        const auto action = static_cast<ptt::ControlAction>(i);
        auto b = ctx.ptt->get_control_binding(action);
        out[std::string(ptt::control_action_name(action))] = b ? ptt::binding_to_json(*b) : Json(nullptr);
    }
    return Reply::ok(out);
}

Reply get_ptt_catalog(const Context&, Args&) { return Reply::ok(ptt::catalog_to_json()); }

Reply set_ptt_enabled(const Context& ctx, Args& a) {
    auto enabled = a.boolean("enabled");
    if (a.failed()) return a.failure();
    ctx.ptt->set_ptt_enabled(*enabled);
    return Reply::ok(nullptr);
}

Reply set_ptt_capture_mode(const Context& ctx, Args& a) {
    auto enabled = a.boolean("enabled");
    if (a.failed()) return a.failure();
    ctx.ptt->set_ptt_capture_mode(*enabled);
    return Reply::ok(nullptr);
}

Reply get_toggle_key_label(const Context&, Args&) { return Reply::ok(std::string(ptt::get_toggle_key_label())); }

Reply set_click_through(const Context& ctx, Args& a) {
    auto enabled = a.boolean("enabled");
    if (a.failed()) return a.failure();
    return from_error(ctx.windows->set_click_through(*enabled));
}

Reply set_overlay_visible(const Context& ctx, Args& a) {
    auto visible = a.boolean("visible");
    if (a.failed()) return a.failure();
    return from_error(ctx.windows->set_overlay_visible(*visible));
}

Reply toggle_overlay_visible(const Context& ctx, Args&) { return from_error(ctx.windows->toggle_overlay_visible()); }

Reply get_toggle_shortcut(const Context& ctx, Args&) {
    auto current = ctx.windows->toggle_shortcut();
    return Reply::ok(current ? Json(*current) : Json(nullptr));
}

Reply set_toggle_shortcut(const Context& ctx, Args& a) {
    auto accelerator = a.text("accelerator");
    if (a.failed()) return a.failure();
    if (auto err = ctx.windows->register_toggle_shortcut(*accelerator)) return Reply::fail(*err);
    return Reply::ok(*accelerator);
}

// Keep the number equal to the rows. Too small does not compile; too large leaves rows with an
// empty name and a null handler, which an empty command name would match and call.
constexpr std::array<Command, 17> COMMANDS{{
    {"quit_app", quit_app},
    {"set_hit_rect", set_hit_rect},
    {"set_window_scale", set_window_scale},
    {"open_external", open_external},
    {"set_ptt_binding", set_ptt_binding},
    {"get_ptt_binding", get_ptt_binding},
    {"get_ptt_catalog", get_ptt_catalog},
    {"set_ptt_enabled", set_ptt_enabled},
    {"set_ptt_capture_mode", set_ptt_capture_mode},
    {"set_control_binding", set_control_binding},
    {"get_control_bindings", get_control_bindings},
    {"get_toggle_key_label", get_toggle_key_label},
    {"set_click_through", set_click_through},
    {"set_overlay_visible", set_overlay_visible},
    {"toggle_overlay_visible", toggle_overlay_visible},
    {"get_toggle_shortcut", get_toggle_shortcut},
    {"set_toggle_shortcut", set_toggle_shortcut},
}};

} // namespace

bool is_openable_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::optional<std::string> page_activity_line(std::string_view message, bool from_app_origin) {
    static constexpr std::string_view prefix = "[radio] ";
    static constexpr std::size_t max_bytes = 200;
    // The search for token= covers the whole message, including what the cut below would drop.
    if (!from_app_origin || !message.starts_with(prefix) || message.find("token=") != std::string_view::npos)
        return std::nullopt;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at byte
    // 198, bytes 200 and 199 are continuations, so end moves from 200 to 198 and the whole
    // character is left out.
    std::size_t end = std::min(message.size(), max_bytes);
    // Never cut a UTF-8 sequence in two.
    if (end < message.size())
        while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    std::string line(message.substr(0, end));
    // Line breaks become spaces too, so one message cannot start a second log line. The cast
    // matters: where char is signed, UTF-8 bytes would be negative and count as control
    // characters.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

Reply dispatch(const Context& context, std::string_view name, const Json& args) {
    // Names are compared whole and with case. Args is built only after a match, so an unknown
    // command is reported as such whatever its arguments are.
    for (const auto& c : COMMANDS) {
        if (c.name == name) {
            Args a(name, args);
            return c.run(context, a);
        }
    }
    return Reply::fail("Command " + std::string(name) + " not found");
}

} // namespace orvane::commands
