// Reads the Unicode character database that the Debian package unicode-data
// installs, so that tests can check the generated tables against it. Each
// reader gives none when its file is missing.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarvi::testing_ucd {

inline constexpr const char* UCD_DIR = "/usr/share/unicode";
inline constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// The general category of every code point, "Cn" where unassigned.
inline std::optional<std::vector<std::string>> general_categories() {
    std::ifstream in(std::string(UCD_DIR) + "/UnicodeData.txt");
    if (!in) return std::nullopt;
    std::vector<std::string> cat(MAX_CODE_POINT + 1, "Cn");
    char32_t first = 0;
    bool ranged = false;  // the line before opened a range
    for (std::string line; std::getline(in, line);) {
        const size_t s1 = line.find(';'), s2 = line.find(';', s1 + 1), s3 = line.find(';', s2 + 1);
        const char32_t code = static_cast<char32_t>(std::stoul(line.substr(0, s1), nullptr, 16));
        const std::string name = line.substr(s1 + 1, s2 - s1 - 1);
        if (name.ends_with(", First>")) {
            first = code;
            ranged = true;
            continue;
        }
        const char32_t start = name.ends_with(", Last>") && ranged ? first : code;
        ranged = false;
        for (char32_t c = start; c <= code; ++c) cat[c] = line.substr(s2 + 1, s3 - s2 - 1);
    }
    return cat;
}

// Which code points a property file (PropList.txt, DerivedCoreProperties.txt)
// lists under `property`.
inline std::optional<std::vector<bool>> property_points(const std::string& file, const std::string& property) {
    std::ifstream in(std::string(UCD_DIR) + "/" + file);
    if (!in) return std::nullopt;
    std::vector<bool> has(MAX_CODE_POINT + 1, false);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        const size_t semi = line.find(';');
        if (semi == std::string::npos) continue;
        std::string name = line.substr(semi + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name != property) continue;
        const size_t dots = line.find("..");
        const char32_t lo = static_cast<char32_t>(std::stoul(line.substr(0, dots), nullptr, 16));
        const char32_t hi =
            dots < semi ? static_cast<char32_t>(std::stoul(line.substr(dots + 2), nullptr, 16)) : lo;
        for (char32_t c = lo; c <= hi; ++c) has[c] = true;
    }
    return has;
}

}  // namespace tarvi::testing_ucd
