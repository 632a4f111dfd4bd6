/*
 * Builds the list of radio channels and answers who may use them. A plan comes from the built-in
 * table or from JSON, where load() reads the file and passes the document to from_json(), which
 * checks each entry and throws at the first bad one, so no partly filled plan gets out.
 * Frequencies in kHz are the key for find(), and admits() decides access by username.
 */
#include "channel_plan.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orvane::dispatch {

// An open channel ignores its authorized list. A secure one with an empty list admits nobody, and
// "*" in the list admits everybody.
bool Channel::admits(std::string_view username) const {
    if (!secure) return true;
    return std::any_of(authorized.begin(), authorized.end(),
                       [&](const std::string& a) { return a == "*" || a == username; });
}

// These entries bypass the checks of from_json(), so keep the frequencies distinct by hand.
ChannelPlan ChannelPlan::builtin() {
    ChannelPlan p;
    p.channels_ = {
        {460500, "PH1 COMM", false, {}}, {460125, "ODNR TAC", false, {}},      {461125, "PH3 OSHP", false, {}},
        {462125, "PH4 FCSO", false, {}}, {463500, "SWAT SEC", true, {"demo"}},
    };
    return p;
}

// Accepts either a bare list or an object that holds it under "channels".
ChannelPlan ChannelPlan::from_json(const nlohmann::json& doc) {
    const nlohmann::json* list = &doc;
    if (doc.is_object()) {
        auto it = doc.find("channels");
        if (it == doc.end()) throw std::runtime_error("channel plan: no \"channels\" list");
        list = &*it;
    }
    if (!list->is_array() || list->empty())
        throw std::runtime_error("channel plan: \"channels\" must be a non-empty list");
    ChannelPlan p;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& e = (*list)[i];
        const std::string where = "channel plan: entry " + std::to_string(i + 1);
        if (!e.is_object()) throw std::runtime_error(where + " is not an object");
        Channel c;
        auto f = e.find("freq_khz");
        // The type is tested before get(), so a text or 460500.0 gets this message and not a JSON
        // exception. The range is tested as long long because narrowing first would let 4295427796
        // pass as 460500.
        if (f == e.end() || !f->is_number_integer() || f->get<long long>() < 1 || f->get<long long>() > 9'999'999)
            throw std::runtime_error(where + ": \"freq_khz\" must be a whole number from 1 to 9999999");
        c.freq_khz = f->get<int>();
        auto l = e.find("label");
        if (l == e.end() || !l->is_string() || l->get<std::string>().empty())
            throw std::runtime_error(where + ": \"label\" must be a non-empty text");
        c.label = l->get<std::string>();
        if (auto s = e.find("secure"); s != e.end()) {
            if (!s->is_boolean()) throw std::runtime_error(where + ": \"secure\" must be true or false");
            c.secure = s->get<bool>();
        }
        if (auto a = e.find("authorized"); a != e.end()) {
            if (!a->is_array()) throw std::runtime_error(where + ": \"authorized\" must be a list of usernames");
            for (const auto& u : *a) {
                if (!u.is_string()) throw std::runtime_error(where + ": \"authorized\" must be a list of usernames");
                c.authorized.push_back(u.get<std::string>());
            }
        }
        // Looks among the entries accepted so far. find() returns the first match, so a second
        // channel on the same frequency could never be reached.
        if (p.find(c.freq_khz))
            throw std::runtime_error(where + ": frequency " + std::to_string(c.freq_khz) + " appears twice");
        p.channels_.push_back(std::move(c));
    }
    return p;
}

ChannelPlan ChannelPlan::load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("channel plan: cannot open " + file.string());
    // With exceptions off, bad JSON yields a discarded value, which lets the error below name the
    // file.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("channel plan: " + file.string() + " is not valid JSON");
    return from_json(doc);
}

// The pointer leads into the plan's own list, so it must not outlive the plan; an unknown
// frequency gives null.
const Channel* ChannelPlan::find(int freq_khz) const {
    for (const auto& c : channels_)
        if (c.freq_khz == freq_khz) return &c;
    return nullptr;
}

} // namespace orvane::dispatch
