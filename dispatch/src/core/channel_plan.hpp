// The channels a service offers: frequency, label, and who may talk on secure ones.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvane::dispatch {

struct Channel {
    int freq_khz = 0;
    std::string label;
    bool secure = false;
    // Usernames allowed on a secure channel; "*" admits every account.
    std::vector<std::string> authorized;

    [[nodiscard]] bool admits(std::string_view username) const;
};

class ChannelPlan {
public:
    // The four presets every radio ships with, plus one secure channel for the demo account.
    [[nodiscard]] static ChannelPlan builtin();
    // Throws std::runtime_error with a message that names the offending entry.
    [[nodiscard]] static ChannelPlan from_json(const nlohmann::json& doc);
    [[nodiscard]] static ChannelPlan load(const std::filesystem::path& file);

    [[nodiscard]] const Channel* find(int freq_khz) const;
    [[nodiscard]] const std::vector<Channel>& channels() const { return channels_; }

private:
    std::vector<Channel> channels_;
};

} // namespace orvane::dispatch
