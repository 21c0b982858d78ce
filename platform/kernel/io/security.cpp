// The access check at open: a device's security descriptor, in SDDL, evaluated against the
// caller. Only the discretionary ACL takes part; owner, group and system ACL are read past.
#include "iop.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Turns a device's SDDL text into allow and deny entries and walks them to decide whether a
// requested access mask is granted. IopCheckDeviceAccess fetches the text and hands it to
// HylIoCheckSddl, which has ParseSddl cut it into parts, ParseAce into entries, and ParseRights
// and ParseSid into masks and account strings. The parsers return nullopt for text they do not
// understand, and in the DACL that ends in a denial. Nothing is cached, so a descriptor is parsed
// afresh at each check.
struct Ace {
    bool Allow;
    ACCESS_MASK Mask; // generic rights already mapped
    std::u16string Sid; // as S-1-...
};

// What a security descriptor says; no DACL at all grants everyone everything.
struct Descriptor {
    // Kept apart from the list because an empty DACL differs from none: after "D:" no entry can
    // grant a nonzero request, so it is denied.
    bool HasDacl = false;
    std::vector<Ace> Dacl;
};

struct Alias {
    const char16_t* Name;
    const char16_t* Sid;
};

// Codes match in exact case and are separate from those in Rights: WD is Everyone here and
// WRITE_DAC there.
constexpr Alias SidAliases[] = {
    {u"WD", u"S-1-1-0"},
    {u"CO", u"S-1-3-0"},
    {u"CG", u"S-1-3-1"},
    {u"NU", u"S-1-5-2"},
    {u"IU", u"S-1-5-4"},
    {u"SU", u"S-1-5-6"},
    {u"AN", u"S-1-5-7"},
    {u"RC", u"S-1-5-12"},
    {u"AU", u"S-1-5-11"},
    {u"SY", u"S-1-5-18"},
    {u"LS", u"S-1-5-19"},
    {u"NS", u"S-1-5-20"},
    {u"BA", u"S-1-5-32-544"},
    {u"BU", u"S-1-5-32-545"},
    {u"BG", u"S-1-5-32-546"},
};

struct Right {
    const char16_t* Name;
    ACCESS_MASK Mask;
};

constexpr Right Rights[] = {
    {u"GA", GENERIC_ALL},
    {u"GR", GENERIC_READ},
    {u"GW", GENERIC_WRITE},
    {u"GX", GENERIC_EXECUTE},
    {u"FA", FILE_ALL_ACCESS},
    {u"FR", FILE_GENERIC_READ},
    {u"FW", FILE_GENERIC_WRITE},
    {u"FX", FILE_GENERIC_EXECUTE},
    {u"RC", READ_CONTROL},
    {u"SD", DELETE},
    {u"WD", WRITE_DAC},
    {u"WO", WRITE_OWNER},
    {u"CC", 0x0001},
    {u"DC", 0x0002},
    {u"LC", 0x0004},
    {u"SW", 0x0008},
    {u"RP", 0x0010},
    {u"WP", 0x0020},
    {u"DT", 0x0040},
    {u"LO", 0x0080},
    {u"CR", 0x0100},
};

const std::u16string_view CallerSids[] = {u"S-1-1-0", u"S-1-5-18", u"S-1-5-32-544"}; // Everyone first

// Checks only the characters of a literal SID, digits and dashes after S-1-. Aliases come back in
// the same form, so BA and S-1-5-32-544 compare equal in CallerHas.
std::optional<std::u16string> ParseSid(std::u16string_view Text)
{
    if (Text.size() > 4 && Text.substr(0, 4) == u"S-1-") {
        for (char16_t c : Text.substr(4)) {
            if (c != u'-' && (c < u'0' || c > u'9')) {
                return std::nullopt;
            }
        }
        return std::u16string(Text);
    }
    for (const Alias& alias : SidAliases) {
        if (Text == alias.Name) {
            return std::u16string(alias.Sid);
        }
    }
    return std::nullopt;
}

// Reads a hexadecimal mask or a run of two-letter codes whose bits are joined: CCLC gives 0x0001 |
// 0x0004 = 0x0005, and an empty field gives 0.
std::optional<ACCESS_MASK> ParseRights(std::u16string_view Text)
{
    if (Text.size() > 2 && (Text.substr(0, 2) == u"0x" || Text.substr(0, 2) == u"0X")) {
        ACCESS_MASK mask = 0;
        for (char16_t c : Text.substr(2)) {
            int digit = c >= u'0' && c <= u'9' ? c - u'0'
                : c >= u'a' && c <= u'f'       ? c - u'a' + 10
                : c >= u'A' && c <= u'F'       ? c - u'A' + 10
                                               : -1;
            // Tested before the multiplication, which would push the top digit out of 32 bits.
            // 0xFFFFFFFF passes, as the mask is 0x0FFFFFFF before its eighth digit; a ninth is
            // refused.
            if (digit < 0 || mask > 0x0FFFFFFF) {
                return std::nullopt;
            }
            mask = mask * 16 + digit;
        }
        return mask;
    }
    if (Text.size() % 2 != 0) {
        return std::nullopt;
    }
    ACCESS_MASK mask = 0;
    for (size_t i = 0; i < Text.size(); i += 2) {
        const Right* found = nullptr;
        for (const Right& right : Rights) {
            if (Text.substr(i, 2) == right.Name) {
                found = &right;
            }
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        mask |= found->Mask;
    }
    return mask;
}

// Keeps empty parts, so ParseAce can count fields: A;;GA;;;WD gives A, empty, GA, empty, empty,
// WD. The parts are views and must not outlive the storage behind Text.
std::vector<std::u16string_view> Split(std::u16string_view Text, char16_t Separator)
{
    std::vector<std::u16string_view> parts;
    for (;;) {
        size_t end = Text.find(Separator);
        parts.push_back(Text.substr(0, end));
        if (end == std::u16string_view::npos) {
            return parts;
        }
        Text.remove_prefix(end + 1);
    }
}

// One ACE: type;flags;rights;object;inherited object;account. Only allow and deny ACEs without
// object types belong in a device's DACL.
std::optional<Ace> ParseAce(std::u16string_view Text)
{
    std::vector<std::u16string_view> fields = Split(Text, u';');
    if (fields.size() != 6 || (fields[0] != u"A" && fields[0] != u"D") || !fields[3].empty() || !fields[4].empty()) {
        return std::nullopt;
    }
    std::optional<ACCESS_MASK> mask = ParseRights(fields[2]);
    std::optional<std::u16string> sid = ParseSid(fields[5]);
    if (!mask || !sid) {
        return std::nullopt;
    }
    // The request is mapped the same way in HylIoCheckSddl, so both sides compare in the same
    // bits.
    return Ace{fields[0] == u"A", IopMapGenericAccess(*mask), *sid};
}

// O:sid G:sid D:flags(ace)... S:flags(ace)... in that order, each at most once.
std::optional<Descriptor> ParseSddl(std::u16string_view Text)
{
    Descriptor descriptor;
    size_t at = 0;
    // Each letter is tried once at the current position, so a part out of order or repeated stays
    // unconsumed and fails the length check at the end.
    for (char16_t part : {u'O', u'G', u'D', u'S'}) {
        if (Text.size() - at < 2 || Text[at] != part || Text[at + 1] != u':') {
            continue;
        }
        at += 2;
        size_t end = at;
        // A part ends before a letter followed by a colon: in O:SYD:(A;;GA;;;WD) the owner's body
        // runs from 2 to 4, where D: begins. Parenthesised entries are jumped whole, so a colon
        // inside one ends nothing.
        while (end < Text.size() && !(end + 1 < Text.size() && Text[end + 1] == u':' && Text[end] != u'(')) {
            if (Text[end] == u'(') {
                end = Text.find(u')', end);
                if (end == std::u16string_view::npos) {
                    return std::nullopt;
                }
            }
            end++;
        }
        std::u16string_view body = Text.substr(at, end - at);
        at = end;
        if (part == u'O' || part == u'G') {
            if (!ParseSid(body)) {
                return std::nullopt;
            }
            continue;
        }
        size_t aces = body.find(u'(');
        std::u16string_view flags = body.substr(0, aces);
        while (!flags.empty()) {
            size_t length = flags[0] == u'P' ? 1 : flags.substr(0, 2) == u"AI" || flags.substr(0, 2) == u"AR" ? 2 : 0;
            if (length == 0) {
                return std::nullopt;
            }
            flags.remove_prefix(length);
        }
        std::vector<Ace> list;
        while (aces != std::u16string_view::npos && aces < body.size()) {
            size_t close = body.find(u')', aces);
            if (body[aces] != u'(' || close == std::u16string_view::npos) {
                return std::nullopt;
            }
            std::optional<Ace> ace = ParseAce(body.substr(aces + 1, close - aces - 1));
            // Dropping an unreadable DACL entry could lose a deny, so it fails the whole
            // descriptor. In the system ACL such entries are passed over.
            if (part == u'D' && !ace) {
                return std::nullopt;
            }
            if (ace) {
                list.push_back(*ace);
            }
            aces = close + 1;
        }
        if (part == u'D') {
            descriptor.HasDacl = true;
            descriptor.Dacl = list;
        }
    }
    if (at != Text.size()) {
        return std::nullopt;
    }
    return descriptor;
}

// An ordinary caller holds just the first SID, an administrator all three. Entries for other
// accounts, such as BU, parse but match no caller.
bool CallerHas(const std::u16string& Sid, bool Administrator)
{
    size_t count = Administrator ? 3 : 1;
    for (size_t i = 0; i < count; ++i) {
        if (Sid == CallerSids[i]) {
            return true;
        }
    }
    return false;
}

} // namespace

// Entries count in order, so a deny placed after the allow that covers the same bits has no
// effect. With D:(D;;0x2;;;WD)(A;;0x3;;;WD) a request for 0x1 passes the deny and is granted,
// while 0x3 is refused at the first entry. Sddl must be a terminated string, not null.
HYL_PLATFORM_API NTSTATUS HylIoCheckSddl(PCWSTR Sddl, BOOLEAN Administrator, ACCESS_MASK DesiredAccess)
{
    std::optional<Descriptor> descriptor = ParseSddl(Sddl);
    if (!descriptor) {
        std::fprintf(stderr, "hyl: access check: the security descriptor is malformed; access denied\n");
        return STATUS_ACCESS_DENIED;
    }
    if ((DesiredAccess & MAXIMUM_ALLOWED) != 0) {
        std::fprintf(stderr, "hyl: access check: MAXIMUM_ALLOWED is not supported; access denied\n");
        return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK remaining = IopMapGenericAccess(DesiredAccess);
    if (!descriptor->HasDacl || remaining == 0) {
        return STATUS_SUCCESS;
    }
    for (const Ace& ace : descriptor->Dacl) {
        if (!CallerHas(ace.Sid, Administrator)) {
            continue;
        }
        if (!ace.Allow && (ace.Mask & remaining) != 0) {
            return STATUS_ACCESS_DENIED;
        }
        if (ace.Allow) {
            remaining &= ~ace.Mask;
            if (remaining == 0) {
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_ACCESS_DENIED;
}

NTSTATUS IopCheckDeviceAccess(PDEVICE_OBJECT Device, PEPROCESS Process, ACCESS_MASK DesiredAccess)
{
    std::u16string sddl;
    {
        // Copied under the lock, so the parsing below runs without holding it.
        std::lock_guard lock(IopLock);
        sddl = IopDeviceOf(Device)->Sddl;
    }
    // A device with no descriptor text grants any request, even MAXIMUM_ALLOWED, which is refused
    // below.
    if (sddl.empty()) {
        return STATUS_SUCCESS;
    }
    // Asked for by the caller: the line is the caller's, bounded as such.
    if ((DesiredAccess & MAXIMUM_ALLOWED) != 0) {
        HylLogUserLine(Process->UserId, "hyl: access check: MAXIMUM_ALLOWED is not supported; access denied");
        return STATUS_ACCESS_DENIED;
    }
    return HylIoCheckSddl(sddl.c_str(), Process->Administrator, DesiredAccess);
}
