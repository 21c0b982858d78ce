// The access check at open: a device's SDDL against SYSTEM and Administrators (root) or Everyone.
#include <wdm.h>

#include <hyl/kio.h>

#include <gtest/gtest.h>

namespace {

// Checks HylIoCheckSddl directly, with no driver or device, by passing a descriptor string,
// whether the caller is an administrator and the access wanted. One test walks a table of
// well-formed descriptors, the other feeds in strings that do not parse and must deny. Entries
// count in order, and access is given only if all the wanted bits are.
#define PRODUCT_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)"
// No entry names Administrators, so the table row in which an administrator may write shows that
// such a caller also counts as SYSTEM.
#define READ_ONLY_SDDL u"D:P(A;;GA;;;SY)(A;;GR;;;WD)"

struct AccessCase {
    const char16_t* Sddl;
    // True matches entries for SYSTEM, Administrators and Everyone; false matches Everyone alone.
    bool Administrator;
    ACCESS_MASK Desired;
    NTSTATUS Expected;
};

TEST(DeviceAccessCheck, GrantsWhatTheAclGrantsTheCallerInOrder)
{
    // In the first string an ordinary caller matches only the Everyone entry, GR and GW: reading
    // with writing passes, execute finds no grant. A request for 0 has no bits left to grant, so
    // it passes even with an empty list.
    const AccessCase cases[] = {
        {PRODUCT_SDDL, true, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {PRODUCT_SDDL, true, GENERIC_ALL, STATUS_SUCCESS},
        {PRODUCT_SDDL, false, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {PRODUCT_SDDL, false, GENERIC_EXECUTE, STATUS_ACCESS_DENIED},
        {PRODUCT_SDDL, false, GENERIC_ALL, STATUS_ACCESS_DENIED},
        {READ_ONLY_SDDL, false, GENERIC_READ, STATUS_SUCCESS},
        {READ_ONLY_SDDL, false, GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {READ_ONLY_SDDL, false, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        {READ_ONLY_SDDL, true, GENERIC_WRITE, STATUS_SUCCESS},
        {u"D:P(A;;GA;;;RC)", false, GENERIC_READ, STATUS_ACCESS_DENIED}, // restricted code is nobody here
        {u"D:P(A;;GA;;;RC)", true, GENERIC_READ, STATUS_ACCESS_DENIED},
        {u"D:(D;;GW;;;WD)(A;;GA;;;WD)", false, FILE_READ_DATA, STATUS_SUCCESS},
        {u"D:(D;;GW;;;WD)(A;;GA;;;WD)", false, GENERIC_READ, STATUS_ACCESS_DENIED}, // both hold SYNCHRONIZE
        {u"D:(D;;GW;;;WD)(A;;GA;;;WD)", true, GENERIC_WRITE, STATUS_ACCESS_DENIED}, // root is Everyone too
        {u"D:(A;;GA;;;WD)(D;;GA;;;WD)", false, GENERIC_ALL, STATUS_SUCCESS}, // granted before the deny
        {u"D:(A;;0x120089;;;WD)", false, GENERIC_READ, STATUS_SUCCESS},
        {u"D:(A;;0x120089;;;WD)", false, GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {u"D:(A;;FRFW;;;S-1-1-0)", false, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {u"O:BAG:SYD:PAI(A;;GA;;;BA)", true, GENERIC_ALL, STATUS_SUCCESS},
        {u"O:BAG:SY", false, GENERIC_ALL, STATUS_SUCCESS}, // no DACL: everyone everything
        {u"D:P", true, GENERIC_READ, STATUS_ACCESS_DENIED}, // an empty one: nobody anything
        {u"D:P", false, 0, STATUS_SUCCESS},
        {READ_ONLY_SDDL, true, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(HylIoCheckSddl(c.Sddl, c.Administrator, c.Desired), c.Expected)
            << std::string(c.Sddl, c.Sddl + std::char_traits<char16_t>::length(c.Sddl)) << " admin "
            << c.Administrator << " desired 0x" << std::hex << c.Desired;
    }
}

TEST(DeviceAccessCheck, AMalformedDescriptorDeniesEveryone)
{
    // Each string has one defect, such as a missing field, an unknown right or trailing text. The
    // caller is an administrator, so denial has to come from the parsing.
    for (const char16_t* sddl : {u"D:P(A;;GA;;SY)", u"D:P(X;;GA;;;SY)", u"D:P(A;;ZZ;;;SY)", u"D:P(A;;GA;;;ZZ)",
             u"D:P(A;;GA;;;SY", u"D:Q(A;;GA;;;SY)", u"Q:P", u"D:P(A;;GA;;;SY)junk"}) {
        EXPECT_EQ(HylIoCheckSddl(sddl, TRUE, GENERIC_READ), STATUS_ACCESS_DENIED)
            << std::string(sddl, sddl + std::char_traits<char16_t>::length(sddl));
    }
}

} // namespace
