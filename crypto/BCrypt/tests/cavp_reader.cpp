// Lines of "Name = value" gathered into records; section lines and comments kept apart.
#include "cavp_reader.h"

#include <fstream>
#include <stdexcept>

namespace {

// Strips "\r" as well as blanks, so a line ending in CRLF whose "\n" getline removed still counts
// as blank when empty.
std::string Trimmed(const std::string& Text)
{
    const char* space = " \t\r";
    size_t first = Text.find_first_not_of(space);
    if (first == std::string::npos) {
        return "";
    }
    return Text.substr(first, Text.find_last_not_of(space) - first + 1);
}

} // namespace

const std::string* CAVP_RECORD::Find(const std::string& Name) const
{
    for (const auto& [name, value] : Fields) {
        if (name == Name) {
            return &value;
        }
    }
    return nullptr;
}

// The reference points into this record's Fields, so it lasts only while the record lives and
// Fields is unchanged.
const std::string& CAVP_RECORD::Get(const std::string& Name) const
{
    const std::string* value = Find(Name);
    if (value == nullptr) {
        throw std::runtime_error("the record of line " + std::to_string(Line) + " has no " + Name);
    }
    return *value;
}

std::vector<CAVP_RECORD> ReadCavpRecords(const std::string& Path)
{
    std::ifstream stream(Path);
    if (!stream) {
        throw std::runtime_error(Path + " could not be opened");
    }
    std::vector<CAVP_RECORD> records;
    CAVP_RECORD record;
    std::string section, text;
    // Does nothing for an empty record, so runs of blank lines add no records.
    auto close = [&] {
        if (!record.Fields.empty()) {
            records.push_back(std::move(record));
        }
        record = CAVP_RECORD();
    };
    for (unsigned line = 1; std::getline(stream, text); line++) {
        text = Trimmed(text);
        size_t equals = text.find('=');
        if (text.empty()) {
            close();
        } else if (text[0] == '#') {
            // A comment line leaves the open record open; fields after it join the same record.
            continue;
        } else if (text[0] == '[') {
            close();
            size_t end = text.rfind(']');
            // For "[ENCRYPT]" end is 8, so 7 characters from index 1 give "ENCRYPT"; with no "]"
            // the rest of the line is taken.
            section = Trimmed(text.substr(1, end == std::string::npos ? std::string::npos : end - 1));
        } else if (equals != std::string::npos) {
            if (record.Fields.empty()) {
                record.Section = section;
                record.Line = line;
            }
            // Splits at the first "=", so a value may itself contain "=".
            record.Fields.emplace_back(Trimmed(text.substr(0, equals)), Trimmed(text.substr(equals + 1)));
        }
    }
    // Keeps the last record when no blank line ends the file.
    close();
    return records;
}
