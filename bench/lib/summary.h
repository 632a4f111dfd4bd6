// Summary rows for scripts/bench's table; see bench/lib/summary.sh for the form.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::bench {

struct SummaryRow {
    std::string figure;
    double value = 0;
    std::string unit;
    std::string reference; // empty: no reference
    double ref_value = 0;
    std::string ref_unit;
    std::string goal; // e.g. "ratio<=1.2 value<200"; empty: none stated
    int digits = 1;
};

// Appends the row when ORVANE_BENCH_SUMMARY names a file; does nothing otherwise.
inline void append_summary_row(const SummaryRow& r) {
    const char* file = std::getenv("ORVANE_BENCH_SUMMARY");
    if (file == nullptr || *file == '\0') return;
    std::FILE* out = std::fopen(file, "a");
    if (out == nullptr) return;
    auto clean = [](std::string s) {
        for (char& c : s)
            if (c == '\t' || c == '\n') c = ' ';
        return s;
    };
    std::string ref_value;
    if (!r.reference.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", r.digits, r.ref_value);
        ref_value = buf;
    }
    std::fprintf(out, "%s\t%.*f\t%s\t%s\t%s\t%s\t%s\n", clean(r.figure).c_str(), r.digits, r.value,
                 clean(r.unit).c_str(), clean(r.reference).c_str(), ref_value.c_str(),
                 r.reference.empty() ? "" : clean(r.ref_unit).c_str(), clean(r.goal).c_str());
    std::fclose(out);
}

} // namespace orvane::bench
