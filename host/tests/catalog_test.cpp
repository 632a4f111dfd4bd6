// The key catalog is the host's: the UI's built-in copy (used before the host
// answers, and in an ordinary browser) must list the same keys, labels and order.
#include "ptt/bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using orvane::ptt::Json;

// DEFAULT_PTT_CATALOG's entries as the host's JSON catalog.
Json ui_catalog(const std::string& source) {
    const auto start = source.find("export const DEFAULT_PTT_CATALOG");
    if (start == std::string::npos) return nullptr;
    // The list ends with the first line that starts with its closing bracket.
    const auto end = source.find("\n]", start);
    const std::string block = source.substr(start, end - start);
    static const std::regex entry(
        R"re(\{\s*binding:\s*\{\s*kind:\s*"(key|mouse)",\s*code:\s*(\d+)\s*\},\s*label:\s*"((?:[^"\\]|\\.)*)"\s*\})re");
    Json out = Json::array();
    for (std::sregex_iterator it(block.begin(), block.end(), entry), last; it != last; ++it) {
        std::string label;
        const std::string raw = (*it)[3];
        for (std::size_t i = 0; i < raw.size(); ++i) label += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
        out.push_back({{"binding", {{"kind", (*it)[1]}, {"code", std::stoi((*it)[2])}}}, {"label", label}});
    }
    return out;
}

TEST(KeyCatalog, TheUiListsTheHostsCatalog) {
    std::ifstream in(ORVANE_UI_BRIDGE_SOURCE);
    ASSERT_TRUE(in) << "cannot read " << ORVANE_UI_BRIDGE_SOURCE;
    std::stringstream text;
    text << in.rdbuf();
    const Json ui = ui_catalog(text.str());
    ASSERT_TRUE(ui.is_array() && !ui.empty()) << "no DEFAULT_PTT_CATALOG entries found in " << ORVANE_UI_BRIDGE_SOURCE;
    EXPECT_EQ(ui.dump(), orvane::ptt::catalog_to_json().dump())
        << "the UI's DEFAULT_PTT_CATALOG differs from the host's catalog (src/ptt/bindings.cpp)";
}

TEST(KeyCatalog, TheReaderFindsEveryFieldAndUnescapesLabels) {
    const Json got = ui_catalog(R"(export const DEFAULT_PTT_CATALOG: readonly CatalogEntry[] = Object.freeze([
  { binding: { kind: "key", code: 84 }, label: "T" },
  { binding: { kind: "mouse", code: 2 }, label: "\\" },
] satisfies CatalogEntry[]);)");
    EXPECT_EQ(got.dump(), R"([{"binding":{"kind":"key","code":84},"label":"T"},)"
                          R"({"binding":{"kind":"mouse","code":2},"label":"\\"}])");
}

} // namespace
