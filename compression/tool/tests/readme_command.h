// The README's Duskpress command lines as they stand, for tests that keep them working: this
// build's program in place of build/default/bin/Duskpress, a folder of the test's own in place
// of build/, and the README itself as the file compressed.
#pragma once

#include <fstream>
#include <string>

inline void ReplaceAll(std::string* Text, const std::string& From, const std::string& To)
{
    for (size_t at = 0; (at = Text->find(From, at)) != std::string::npos; at += To.size()) {
        Text->replace(at, From.size(), To);
    }
}

// The line that begins with "build/default/bin/Duskpress -p PROVIDER ", or "" when there is none.
inline std::string ReadmeCommand(const std::string& Provider, const std::string& Folder)
{
    std::ifstream readme(README_PATH);
    const std::string program = "build/default/bin/Duskpress";
    std::string line;
    while (std::getline(readme, line)) {
        if (line.rfind("    " + program + " -p " + Provider + " ", 0) == 0) {
            ReplaceAll(&line, program, "\\001");
            ReplaceAll(&line, "build/", Folder + "/");
            ReplaceAll(&line, "README.md", README_PATH);
            ReplaceAll(&line, "\\001", DUSKPRESS_PATH);
            return line;
        }
    }
    return "";
}
