// The Windows printf dialect: %s is the function's own width and %S the other one (%hs narrow,
// %ls and %ws wide, likewise %c and %C), %l is 32-bit as LONG is, %I64/%I32/%I size the
// integer, %p is 16 upper-case hex digits. %n and %a are refused, as the runtime refuses %n.
#include <hyl/format.h>
#include <hyl/unicode.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Which prefixes are accepted depends on the conversion: IntegerBits, WideArgument and Float each
// pick their own subset and refuse the rest.
enum class SizePrefix { None, Hh, H, L, Ll, LongDouble, W, I, I32, I64, J, Z, T };

// One parsed conversion, filled by ParseSpec and then only read. After a successful parse, Width
// is never negative and Precision is -1 or at least 0.
struct ConversionSpec {
    bool Left = false;
    bool Plus = false;
    bool Space = false;
    bool Alternate = false;
    bool Zero = false;
    int Width = 0;
    int Precision = -1; // none
    SizePrefix Size = SizePrefix::None;
    char Type = 0;
};

// Appends formatted text to the caller's string. All conversions draw from one argument list in
// order, so each must fetch its argument with exactly the type the caller passed, or every later
// one is misread.
template <typename Ch>
class Formatter {
public:
    Formatter(std::basic_string<Ch>& Out, va_list* Args) : out(Out), args(Args) {}

    // Returns false at the first conversion that is malformed or refused; text produced before it
    // stays in the output.
    bool Run(const Ch* f)
    {
        while (*f) {
            if (*f != '%') {
                out += *f++;
                continue;
            }
            f++;
            ConversionSpec spec;
            if (!ParseSpec(&f, &spec) || !Convert(spec)) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr bool WideOutput = sizeof(Ch) == sizeof(WCHAR);

    std::basic_string<Ch>& out;
    va_list* args;

    // Reads a width or precision: digits, or '*' taken from the arguments.
    bool ParseNumber(const Ch** f, int* Value, bool* FromArgument)
    {
        *FromArgument = false;
        if (**f == '*') {
            (*f)++;
            *Value = va_arg(*args, int);
            *FromArgument = true;
            // The sign is kept here: ParseSpec gives a negative width and a negative precision
            // different meanings.
            return true;
        }
        long long value = 0;
        while (**f >= '0' && **f <= '9') {
            value = value * 10 + (**f - '0');
            // Checked after each digit, so value stays small enough for the next multiplication
            // and the cast to int is exact. No digits at all gives 0, which is why "%.d" means
            // precision 0.
            if (value > INT_MAX) {
                return false;
            }
            (*f)++;
        }
        *Value = (int)value;
        return true;
    }

    // Expects *f just past the '%' and moves it past the type letter only on success. "%-8.3I64d"
    // gives Left, Width 8, Precision 3, Size I64 and Type 'd'.
    bool ParseSpec(const Ch** f, ConversionSpec* spec)
    {
        // Flags may come in any order and repeat. The continue statements act on the for loop; any
        // other character leaves the switch and reaches the break below it.
        for (;; (*f)++) {
            switch (**f) {
            case '-': spec->Left = true; continue;
            case '+': spec->Plus = true; continue;
            case ' ': spec->Space = true; continue;
            case '#': spec->Alternate = true; continue;
            case '0': spec->Zero = true; continue;
            }
            break;
        }
        bool fromArgument;
        if (!ParseNumber(f, &spec->Width, &fromArgument)) {
            return false;
        }
        // Only a '*' argument can be negative; it means left-aligned with the absolute width.
        // INT_MIN has no positive counterpart in int, so it becomes INT_MAX.
        if (spec->Width < 0) {
            spec->Left = true;
            spec->Width = spec->Width == INT_MIN ? INT_MAX : -spec->Width;
        }
        if (**f == '.') {
            (*f)++;
            if (!ParseNumber(f, &spec->Precision, &fromArgument)) {
                return false;
            }
            if (spec->Precision < 0) {
                spec->Precision = -1; // a negative '*' precision counts as none
            }
        }
        const Ch* p = *f;
        switch (*p) {
        // For a doubled letter the comma expression steps over the first one and the p++ after it
        // over the second.
        case 'h': spec->Size = p[1] == 'h' ? (p++, SizePrefix::Hh) : SizePrefix::H; p++; break;
        case 'l': spec->Size = p[1] == 'l' ? (p++, SizePrefix::Ll) : SizePrefix::L; p++; break;
        case 'L': spec->Size = SizePrefix::LongDouble; p++; break;
        case 'w': spec->Size = SizePrefix::W; p++; break;
        case 'j': spec->Size = SizePrefix::J; p++; break;
        case 'z': spec->Size = SizePrefix::Z; p++; break;
        case 't': spec->Size = SizePrefix::T; p++; break;
        case 'I':
            // p[2] is read only when p[1] matched, so the lookahead cannot pass the terminator. In
            // "%I3d" the prefix is a bare I, the type becomes '3', and Convert refuses it.
            if (p[1] == '3' && p[2] == '2') {
                spec->Size = SizePrefix::I32, p += 3;
            } else if (p[1] == '6' && p[2] == '4') {
                spec->Size = SizePrefix::I64, p += 3;
            } else {
                spec->Size = SizePrefix::I, p++;
            }
            break;
        }
        // Zero means the format ended inside a conversion, as in "50%". Units above 0x7F are
        // refused before the cast to char, which could otherwise turn a wide unit such as 0x0164
        // into 'd'.
        if (*p == 0 || *p > 0x7F) {
            return false;
        }
        spec->Type = (char)*p++;
        *f = p;
        return true;
    }

    // Sends the spec to the method for its type letter. An unlisted letter is refused before any
    // argument is read.
    bool Convert(const ConversionSpec& spec)
    {
        switch (spec.Type) {
        // Takes no argument and ignores flags, width and precision.
        case '%': out += '%'; return true;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': return Integer(spec);
        case 'c': case 'C': return Character(spec);
        case 's': case 'S': return String(spec);
        case 'p': return Pointer(spec);
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': return Float(spec);
        }
        return false;
    }

    // Whether a %c/%s (or %C/%S) argument is wide, by its size prefix or the function's width.
    static bool WideArgument(const ConversionSpec& spec, bool* Valid)
    {
        *Valid = true;
        switch (spec.Size) {
        // An explicit prefix decides the width whichever letter follows, so %hs and %hS are both
        // narrow.
        case SizePrefix::H: return false;
        case SizePrefix::L: case SizePrefix::W: return true;
        // Lower case matches the function's width and upper case is the opposite. In a narrow
        // function %s gives true == false, so narrow, and %S gives false == false, so wide.
        case SizePrefix::None: return (spec.Type == 's' || spec.Type == 'c') == WideOutput;
        default: *Valid = false; return false;
        }
    }

    void Pad(int Count, Ch Fill)
    {
        // A body wider than its field gives a negative count, which adds nothing.
        if (Count > 0) {
            out.append((size_t)Count, Fill);
        }
    }

    // Width is counted in output units, not characters: in narrow output a two-byte UTF-8
    // character uses up two columns of the field. A longer body is written whole.
    void EmitPadded(const std::basic_string<Ch>& Body, const ConversionSpec& spec)
    {
        int padding = spec.Width - (int)Body.size();
        if (!spec.Left) {
            Pad(padding, ' ');
        }
        out += Body;
        if (spec.Left) {
            Pad(padding, ' ');
        }
    }

    static void AppendNarrow(std::basic_string<Ch>& Body, std::string_view Text)
    {
        // The branch must be chosen at compile time, because a UTF-16 string cannot append a
        // narrow view and that line would not compile.
        if constexpr (WideOutput) {
            hyl::AppendUtf16(Body, Text);
        } else {
            Body += Text;
        }
    }

    static void AppendWide(std::basic_string<Ch>& Body, std::u16string_view Text)
    {
        if constexpr (WideOutput) {
            Body += Text;
        } else {
            hyl::AppendUtf8(Body, Text);
        }
    }

    bool Character(const ConversionSpec& spec)
    {
        bool valid;
        bool wide = WideArgument(spec, &valid);
        if (!valid) {
            return false;
        }
        // Character arguments reach a variadic function promoted to int, so they are fetched as
        // int and narrowed afterwards.
        int value = va_arg(*args, int);
        std::basic_string<Ch> body;
        if (wide) {
            char16_t c = (char16_t)value;
            AppendWide(body, std::u16string_view(&c, 1));
        } else {
            char c = (char)value;
            AppendNarrow(body, std::string_view(&c, 1));
        }
        EmitPadded(body, spec);
        return true;
    }

    // Precision limits the units of the source text, before conversion to the output's encoding. A
    // null pointer prints as "(null)", and precision cuts that too: "%.2s" gives "(n".
    bool String(const ConversionSpec& spec)
    {
        bool valid;
        bool wide = WideArgument(spec, &valid);
        if (!valid) {
            return false;
        }
        std::basic_string<Ch> body;
        size_t limit = spec.Precision < 0 ? SIZE_MAX : (size_t)spec.Precision;
        if (wide) {
            const char16_t* s = va_arg(*args, const char16_t*);
            std::u16string_view text = s ? std::u16string_view(s, std::char_traits<char16_t>::length(s))
                                         : std::u16string_view(u"(null)");
            if (text.size() > limit) {
                // A cut never splits a surrogate pair.
                size_t keep = limit;
                // A high surrogate as the last kept unit would lose its partner, so it is dropped
                // as well. U+1F600 with precision 1 therefore prints nothing.
                if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
                    keep--;
                }
                text = text.substr(0, keep);
            }
            AppendWide(body, text);
        } else {
            const char* s = va_arg(*args, const char*);
            std::string_view text = s ? std::string_view(s, std::strlen(s)) : std::string_view("(null)");
            if (text.size() > limit) {
                // A cut never splits a UTF-8 sequence.
                size_t keep = limit;
                // text[keep] is the first byte to be dropped; while it is a continuation byte, the
                // cut lies inside a character and moves back. For the bytes C3 A9 and limit 1,
                // keep goes from 1 to 0.
                while (keep > 0 && ((unsigned char)text[keep] & 0xC0) == 0x80) {
                    keep--;
                }
                text = text.substr(0, keep);
            }
            AppendNarrow(body, text);
        }
        EmitPadded(body, spec);
        return true;
    }

    // The integer's width in bits for its size prefix; 0 for a prefix integers do not take.
    static int IntegerBits(SizePrefix Size)
    {
        switch (Size) {
        case SizePrefix::Hh: return 8;
        case SizePrefix::H: return 16;
        // A single l stays 32 bits even where the platform's own long has 64.
        case SizePrefix::None: case SizePrefix::L: case SizePrefix::I32: return 32;
        case SizePrefix::Ll: case SizePrefix::I64: case SizePrefix::I: case SizePrefix::J:
        case SizePrefix::Z: case SizePrefix::T: return 64;
        default: return 0;
        }
    }

    // Builds the digits and the sign or 0x prefix separately, so that precision and zero padding
    // can put zeros between them.
    bool Integer(const ConversionSpec& spec)
    {
        int bits = IntegerBits(spec.Size);
        if (bits == 0) {
            return false;
        }
        bool isSigned = spec.Type == 'd' || spec.Type == 'i';
        // Variadic arguments below int size arrive promoted, so the 8, 16 and 32-bit cases all
        // fetch an unsigned int and are narrowed below.
        ULONG64 raw = bits == 64 ? va_arg(*args, ULONG64) : (ULONG64)va_arg(*args, unsigned int);
        ULONG64 magnitude;
        bool negative = false;
        if (isSigned) {
            LONG64 value = bits == 64 ? (LONG64)raw : bits == 32 ? (LONG64)(INT32)raw
                         : bits == 16 ? (LONG64)(INT16)raw : (LONG64)(INT8)raw;
            negative = value < 0;
            // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
            // magnitude does not fit in LONG64.
            magnitude = negative ? 0 - (ULONG64)value : (ULONG64)value;
        } else {
            // The mask keeps the low bits: 70000 with %hu gives 70000 - 65536 = 4464. 64 bits are
            // handled apart because shifting by the full width is undefined.
            magnitude = bits == 64 ? raw : raw & ((1ULL << bits) - 1);
        }

        unsigned base = spec.Type == 'o' ? 8 : (spec.Type == 'x' || spec.Type == 'X') ? 16 : 10;
        const char* digitSet = spec.Type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // The longest case is a 64-bit value in octal, 22 digits.
        char reversed[24];
        int count = 0;
        for (ULONG64 v = magnitude; v != 0; v /= base) {
            reversed[count++] = digitSet[v % base];
        }
        std::basic_string<Ch> digits;
        // The loop above yields no digits for zero. The default precision of 1 supplies the single
        // "0", while an explicit precision of 0 prints nothing.
        int precision = spec.Precision < 0 ? 1 : spec.Precision;
        if (count < precision) {
            digits.append((size_t)(precision - count), '0');
        }
        while (count > 0) {
            digits += reversed[--count];
        }
        // Adds a zero only when none leads already, so 8 gives "010" and 0 stays "0".
        if (base == 8 && spec.Alternate && (digits.empty() || digits[0] != '0')) {
            digits.insert(digits.begin(), '0');
        }

        std::basic_string<Ch> prefix;
        if (negative) {
            prefix += '-';
        } else if (isSigned && spec.Plus) {
            prefix += '+';
        } else if (isSigned && spec.Space) {
            prefix += ' ';
        }
        // Zero gets no 0x prefix, so "%#X" with 0 prints "0".
        if (base == 16 && spec.Alternate && magnitude != 0) {
            prefix += '0';
            prefix += (Ch)(spec.Type == 'X' ? 'X' : 'x');
        }

        // The zero flag gives way to '-' and to an explicit precision. The zeros go after the
        // sign: "%05d" with -42 has 5 - 3 = 2 to add and gives "-0042". The field is then full, so
        // EmitPadded adds no spaces.
        if (spec.Zero && !spec.Left && spec.Precision < 0) {
            int zeros = spec.Width - (int)(prefix.size() + digits.size());
            if (zeros > 0) {
                digits.insert(digits.begin(), (size_t)zeros, '0');
            }
        }
        EmitPadded(prefix + digits, spec);
        return true;
    }

    // Emits one digit per four bits from the top down, leading zeros included, so null prints as
    // sixteen zeros. Only width and '-' have an effect; padding is by spaces.
    bool Pointer(const ConversionSpec& spec)
    {
        ULONG_PTR value = (ULONG_PTR)va_arg(*args, void*);
        std::basic_string<Ch> body;
        for (int shift = 60; shift >= 0; shift -= 4) {
            body += "0123456789ABCDEF"[(value >> shift) & 0xF];
        }
        EmitPadded(body, spec);
        return true;
    }

    // Floating conversions agree between the dialects once the size prefix is read right.
    bool Float(const ConversionSpec& spec)
    {
        bool longDouble = spec.Size == SizePrefix::LongDouble;
        // %lf reads a plain double, the same as %f. Other prefixes are refused before an argument
        // is fetched.
        if (spec.Size != SizePrefix::None && spec.Size != SizePrefix::L && !longDouble) {
            return false;
        }
        // Rebuilds a narrow format for snprintf with width and precision passed as arguments:
        // "%-8.1f" becomes "%-*.*f" with 8 and 1.
        std::string format = "%";
        if (spec.Left) format += '-';
        if (spec.Plus) format += '+';
        if (spec.Space) format += ' ';
        if (spec.Alternate) format += '#';
        if (spec.Zero) format += '0';
        format += "*.*";
        if (longDouble) format += 'L';
        format += spec.Type;

        std::string text;
        if (longDouble) {
            long double value = va_arg(*args, long double);
            text = Print(format.c_str(), spec, value);
        } else {
            double value = va_arg(*args, double);
            text = Print(format.c_str(), spec, value);
        }
        // snprintf has already applied the width, so the text is appended without EmitPadded.
        for (char c : text) {
            out += (Ch)c;
        }
        return true;
    }

    // Runs snprintf twice, first to measure and then to write. The second size includes the
    // terminator, which lands on the string's own final zero. Precision 6 is what the C standard
    // uses when none is given.
    template <typename F>
    static std::string Print(const char* Format, const ConversionSpec& spec, F Value)
    {
        int precision = spec.Precision < 0 ? 6 : spec.Precision;
        int length = std::snprintf(nullptr, 0, Format, spec.Width, precision, Value);
        std::string text((size_t)length, '\0');
        std::snprintf(text.data(), (size_t)length + 1, Format, spec.Width, precision, Value);
        return text;
    }
};

// Works on a copy of Args, so the caller's list is not advanced. The copy is also needed to take
// its address: where va_list is an array type, a parameter of that type is really a pointer.
template <typename Ch>
bool FormatWith(std::basic_string<Ch>& Out, const Ch* Format, va_list Args)
{
    if (Format == nullptr) {
        return false;
    }
    va_list copy;
    va_copy(copy, Args);
    bool ok = Formatter<Ch>(Out, &copy).Run(Format);
    va_end(copy);
    return ok;
}

} // namespace

namespace hyl {

// Appends to Out without clearing it, and on false Out may already hold part of the text.
bool FormatWindows(std::string& Out, const CHAR* Format, va_list Args)
{
    return FormatWith(Out, Format, Args);
}

bool FormatWindows(std::u16string& Out, const WCHAR* Format, va_list Args)
{
    return FormatWith(Out, Format, Args);
}

} // namespace hyl
