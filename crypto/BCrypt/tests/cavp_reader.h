// One reader for the published answer files that are lines of "Name = value": NIST's CAVP
// response files (.rsp, .fax), whose "[...]" lines head the records below them, and OpenSSL's
// test stanzas. A record is the lines between blank lines; "#" starts a comment line.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct CAVP_RECORD {
    std::string Section;                                     // the last "[...]" line above, without brackets
    std::vector<std::pair<std::string, std::string>> Fields; // in file order, names as written
    unsigned Line = 0;                                       // of the record's first field

    // The value of the first field of that name; null when the record has none.
    const std::string* Find(const std::string& Name) const;
    // As Find, but a missing field is an error (std::runtime_error naming it and the line).
    const std::string& Get(const std::string& Name) const;
};

// Every record of the file; a file that cannot be opened is an error (std::runtime_error).
std::vector<CAVP_RECORD> ReadCavpRecords(const std::string& Path);
