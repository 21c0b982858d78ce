// hylrc SCRIPT.rc OUTPUT.cpp: the resource compiler of this machine. It reads the STRINGTABLE
// blocks of a resource script (ids as numbers or names #defined in the script or the headers it
// #includes, texts in UTF-8 with the script's escapes) and writes the module's string table for
// LoadStringW, and a program's manifest (resource 1 of RT_MANIFEST, the file beside the script)
// into the image's manifest section. ICON statements are accepted and carry nothing (nothing
// loads icons here); any other resource is refused.
#include <hyl/manifest.h>
#include <hyl/string_table.h>
#include <hyl/unicode.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One lexical unit of the script. Value holds a Text already decoded, and the bare spelling of a
// Word, Number or Symbol; Line is kept so that a refusal in the parser can still name the place.
struct Token {
    enum Kind { Word, Number, Text, Symbol, End } Type;
    std::string Value;
    int Line;
};

// What the passes share. Tokenize fills Tokens and Defines before Parse starts, so a name may be
// used above its #define, and the references Take hands out stay valid because nothing is appended
// to Tokens afterwards.
struct Script {
    std::string File;
    std::vector<Token> Tokens;
    size_t Next = 0;
    std::map<std::string, std::string> Defines;
};

// Ends the program with status 1, so callers need no error path of their own. main opens the
// output after parsing, which means a refused script leaves an earlier output as it was.
[[noreturn]] void Refuse(const Script& S, int Line, const std::string& What)
{
    std::fprintf(stderr, "%s:%d: %s\n", S.File.c_str(), Line, What.c_str());
    std::exit(1);
}

std::string FolderOf(const std::string& Path)
{
    size_t slash = Path.rfind('/');
    return slash == std::string::npos ? "." : Path.substr(0, slash);
}

// Takes the #defines of a header the script includes; everything else in it is ignored.
void ReadDefines(Script& S, const std::string& Path, int Line)
{
    std::ifstream header(Path);
    if (!header) {
        Refuse(S, Line, "cannot read " + Path);
    }
    for (std::string text; std::getline(header, text);) {
        std::istringstream words(text);
        std::string directive, name, value;
        // Three words are needed, so a #define without a value, such as an include guard, is
        // passed over. Of a longer value just the first word is kept, and a repeated name takes
        // the later value.
        if (words >> directive >> name >> value && directive == "#define") {
            S.Defines[name] = value;
        }
    }
}

// Decodes a quoted text whose opening quote is at Source[*At]; "" is a quote.
std::string ReadText(const Script& S, const std::string& Source, size_t* At, int Line)
{
    std::string text;
    // On success *At ends up behind the closing quote, where Tokenize goes on; a line break or the
    // end of the source inside the text is refused.
    for (size_t i = *At + 1;; i++) {
        if (i >= Source.size() || Source[i] == '\n') {
            Refuse(S, Line, "unterminated text");
        }
        char c = Source[i];
        if (c == '"') {
            // "a""b" reads as a"b: the extra i++ moves onto the second quote, and the loop's own
            // moves past it.
            if (i + 1 < Source.size() && Source[i + 1] == '"') {
                text += '"', i++;
                continue;
            }
            *At = i + 1;
            return text;
        }
        if (c != '\\' || i + 1 >= Source.size()) {
            text += c;
            continue;
        }
        char e = Source[++i];
        switch (e) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'a': text += '\a'; break;
        case '\\': text += '\\'; break;
        case '"': text += '"'; break;
        // Takes up to four hex digits: \x41 is 4 * 16 + 1 = 65, an A, and a fifth digit would be
        // ordinary text.
        case 'x': {
            size_t digits = 0;
            char32_t value = 0;
            while (digits < 4 && i + 1 < Source.size() && std::isxdigit((unsigned char)Source[i + 1])) {
                value = value * 16 + std::stoi(std::string(1, Source[++i]), nullptr, 16);
                digits++;
            }
            if (digits == 0) {
                Refuse(S, Line, "\\x without digits");
            }
            hyl::AppendUtf8(text, value);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                char32_t value = e - '0';
                for (int digits = 1; digits < 3 && i + 1 < Source.size() && Source[i + 1] >= '0' && Source[i + 1] <= '7';
                     digits++) {
                    value = value * 8 + (Source[++i] - '0');
                }
                hyl::AppendUtf8(text, value);
            } else {
                text += '\\', text += e;
            }
        }
    }
}

void Tokenize(Script& S, const std::string& Source)
{
    int line = 1;
    for (size_t i = 0; i < Source.size();) {
        char c = Source[i];
        if (c == '\n') {
            line++, i++;
        } else if (std::isspace((unsigned char)c)) {
            i++;
        } else if (Source.compare(i, 2, "//") == 0 || (c == '#' && Source.compare(i, 8, "#include") != 0
                       && Source.compare(i, 7, "#define") != 0)) {
            // Stops at the line break, not after it, so that the first branch counts the line.
            // Directives such as #ifdef end up here too, so both sides of a condition are read.
            i = Source.find('\n', i);
        } else if (Source.compare(i, 2, "/*") == 0) {
            size_t end = Source.find("*/", i + 2);
            if (end == std::string::npos) {
                Refuse(S, line, "unterminated comment");
            }
            // The comment is skipped in one step, so its line breaks are counted here to keep
            // later line numbers right.
            for (size_t j = i; j < end; j++) {
                line += Source[j] == '\n';
            }
            i = end + 2;
        } else if (c == '#') {
            size_t end = Source.find('\n', i);
            std::istringstream words(Source.substr(i, end - i));
            std::string directive, name, value;
            words >> directive >> name;
            if (directive == "#include") {
                if (name.size() < 2 || name.front() != '"' || name.back() != '"') {
                    Refuse(S, line, "only #include \"file\" is read");
                }
                ReadDefines(S, FolderOf(S.File) + "/" + name.substr(1, name.size() - 2), line);
            } else if (words >> value) {
                S.Defines[name] = value;
            }
            i = end;
        } else if (c == '"') {
            S.Tokens.push_back({Token::Text, ReadText(S, Source, &i, line), line});
        } else if (std::isalpha((unsigned char)c) || c == '_') {
            size_t start = i;
            while (i < Source.size() && (std::isalnum((unsigned char)Source[i]) || Source[i] == '_')) {
                i++;
            }
            S.Tokens.push_back({Token::Word, Source.substr(start, i - start), line});
        } else if (std::isdigit((unsigned char)c)) {
            size_t start = i;
            while (i < Source.size() && std::isalnum((unsigned char)Source[i])) {
                i++;
            }
            S.Tokens.push_back({Token::Number, Source.substr(start, i - start), line});
        } else {
            S.Tokens.push_back({Token::Symbol, std::string(1, c), line});
            i++;
        }
        if (i == std::string::npos) {
            break;
        }
    }
    // The parser relies on this token: Peek finds something even in an empty script, and Take has
    // a last token to stop at.
    S.Tokens.push_back({Token::End, "", line});
}

// Returns the current token and moves on, except at End, which it gives again however often it is
// called; loops that take tokens must therefore test for End themselves.
const Token& Take(Script& S) { return S.Tokens[S.Next < S.Tokens.size() - 1 ? S.Next++ : S.Next]; }
const Token& Peek(const Script& S) { return S.Tokens[S.Next]; }

// An id: a number (decimal or 0x) or a name #defined as one.
unsigned long IdOf(const Script& S, const Token& T)
{
    std::string text = T.Value;
    // Follows names that stand for names, eight steps at most. Two names defined as each other
    // stop there with a name still in text, which then fails as a number.
    for (int depth = 0; T.Type == Token::Word && depth < 8 && S.Defines.count(text) != 0; depth++) {
        text = S.Defines.at(text);
    }
    size_t used = 0;
    unsigned long id = 0;
    try {
        // Base 0 lets the prefix choose: 0x10 is 16. used tells how much was read, so 12ab stops
        // after 2 of 4 characters and is refused.
        id = std::stoul(text, &used, 0);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != text.size() || id > 0xFFFF) {
        Refuse(S, T.Line, "'" + T.Value + "' is no string id");
    }
    return id;
}

bool IsWord(const Token& T, const char* Word) { return T.Type == Token::Word && T.Value == Word; }

// Adds one block to Strings, which all blocks of the script share, so an id must be unique across
// them. An entry is an id, an optional comma and a text.
void ReadStringTable(Script& S, std::map<unsigned long, std::string>* Strings)
{
    // Options (LANGUAGE, memory flags) up to BEGIN or {; the machine keeps one language.
    while (!IsWord(Peek(S), "BEGIN") && Peek(S).Value != "{") {
        if (Take(S).Type == Token::End) {
            Refuse(S, Peek(S).Line, "STRINGTABLE without BEGIN");
        }
    }
    Take(S);
    for (;;) {
        const Token& id = Take(S);
        if (IsWord(id, "END") || id.Value == "}") {
            return;
        }
        if (id.Type == Token::End) {
            Refuse(S, id.Line, "STRINGTABLE without END");
        }
        if (Peek(S).Value == ",") {
            Take(S);
        }
        const Token& text = Take(S);
        if (text.Type != Token::Text) {
            Refuse(S, text.Line, "a string id needs its text");
        }
        unsigned long number = IdOf(S, id);
        if (!Strings->emplace(number, text.Value).second) {
            Refuse(S, id.Line, "string id " + std::to_string(number) + " given twice");
        }
    }
}

// RT_MANIFEST, by name or number.
bool IsManifestType(const Token& T) { return IsWord(T, "RT_MANIFEST") || (T.Type == Token::Number && T.Value == "24"); }

// The text of the manifest file a script names, beside the script.
void ReadManifest(Script& S, const Token& Id, std::string* Manifest)
{
    // Parse has taken the id and merely looked at the type, so the type is consumed first.
    Take(S);
    const Token& file = Take(S);
    if (file.Type != Token::Text) {
        Refuse(S, Id.Line, "RT_MANIFEST needs its file");
    }
    // A filled Manifest means one was read before. That test holds because an empty file is
    // refused below.
    if (IdOf(S, Id) != 1 || !Manifest->empty()) {
        Refuse(S, Id.Line, "a program carries one manifest, resource 1");
    }
    std::ifstream input(FolderOf(S.File) + "/" + file.Value, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    // A zero byte inside the text would look like the 0 that main writes to end the array.
    if (!input || text.str().empty() || text.str().find('\0') != std::string::npos) {
        Refuse(S, Id.Line, "cannot read the manifest " + file.Value);
    }
    *Manifest = text.str();
}

void Parse(Script& S, std::map<unsigned long, std::string>* Strings, std::string* Manifest)
{
    // The kind of a resource stands second, as in 1 ICON "app.ico", so the first token is taken
    // and the type is looked at with Peek; STRINGTABLE and LANGUAGE stand first themselves.
    while (Peek(S).Type != Token::End) {
        const Token& first = Take(S);
        if (IsWord(first, "STRINGTABLE")) {
            ReadStringTable(S, Strings);
        } else if (IsManifestType(Peek(S))) {
            ReadManifest(S, first, Manifest);
        } else if (IsWord(first, "LANGUAGE")) {
            Take(S), Take(S), Take(S); // primary, comma, sublanguage
        } else if (IsWord(Peek(S), "ICON")) {
            Take(S);
            if (Take(S).Type != Token::Text) {
                Refuse(S, first.Line, "ICON needs its file");
            }
        } else {
            Refuse(S, first.Line, "resource '" + first.Value + " " + Peek(S).Value + "' is not supported");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hylrc SCRIPT.rc OUTPUT.cpp\n");
        return 2;
    }
    Script script;
    script.File = argv[1];
    std::ifstream input(script.File);
    if (!input) {
        std::perror(argv[1]);
        return 1;
    }
    std::stringstream source;
    source << input.rdbuf();
    Tokenize(script, source.str());
    std::map<unsigned long, std::string> strings;
    std::string manifest;
    Parse(script, &strings, &manifest);

    std::ostringstream out;
    out << "// Written by hylrc from " << script.File << "; the module's string table for LoadStringW.\n"
        << "#include <hyl/manifest.h>\n#include <hyl/string_table.h>\n\nnamespace {\n\n";
    if (!manifest.empty()) {
        out << "__attribute__((used, section(HYL_MANIFEST_SECTION))) const char Manifest[] = {";
        for (char c : manifest) {
            // Through unsigned char the byte C3 is written as 195, and not as a negative number
            // where char is signed.
            out << (int)(unsigned char)c << ", ";
        }
        out << "0};\n\n";
    }
    out << "const WCHAR Text[] = {";
    std::ostringstream entries;
    size_t offset = 0;
    // The map yields the ids in ascending order. The texts lie one after another with a 0 behind
    // each, and offset counts WCHARs: "Hi" and "Bye" start at 0 and 3, and the next text at 7.
    for (const auto& [id, text] : strings) {
        std::u16string wide = hyl::Utf8ToUtf16(text);
        if (wide.size() > 0xFFFF) {
            std::fprintf(stderr, "%s: string %lu is too long\n", argv[1], id);
            return 1;
        }
        for (char16_t c : wide) {
            out << (unsigned)c << ", ";
        }
        out << "0,\n    ";
        entries << "    {" << id << ", " << wide.size() << ", " << offset << "},\n";
        offset += wide.size() + 1;
    }
    // The closing 0 and {0, 0, 0} keep both arrays from being empty when the script has no
    // strings; the count written below leaves the extra entry out.
    out << "0};\n\nconst HYL_STRING_RESOURCE Strings[] = {\n" << entries.str() << "    {0, 0, 0}};\n\n} // namespace\n\n"
        << "extern \"C\" __attribute__((visibility(\"default\"))) const HYL_STRING_TABLE HylStringTable = {"
        << strings.size() << ", Strings, Text};\n";
    std::ofstream output(argv[2]);
    output << out.str();
    return output ? 0 : 1;
}
