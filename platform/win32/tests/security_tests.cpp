// Folder security descriptors: their binary layout and the permissions a new folder gets.
#include <aclapi.h>
#include <windows.h>

#include "machine_folder.h"

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using FolderSecurityTest = MachineFolderTest;

// One trustee with its rights. Authority and SubAuthorities together form the SID: {32, 544} under
// the NT authority is S-1-5-32-544. Build can pass on at most eight sub-authorities.
struct Grant {
    SID_IDENTIFIER_AUTHORITY Authority;
    std::vector<DWORD> SubAuthorities;
    DWORD Rights;
};

const Grant Administrators = {SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS},
    FILE_ALL_ACCESS};

// A descriptor as a program builds one for its folder: one SET_ACCESS entry per grant.
struct FolderDescriptor {
    // Refers to Dacl by pointer instead of holding a copy, so the list must stay allocated while
    // the descriptor is in use.
    SECURITY_DESCRIPTOR Descriptor;
    // Owned here until destruction, because the access entries carry only raw pointers to these
    // SIDs.
    std::vector<PSID> Sids;
    PACL Dacl = nullptr;

    // Turns the grants into SIDs, the SIDs into access entries, and the entries into a list
    // attached to Descriptor. Returns a Win32 error code and stops at the first failure. Call it
    // once per object, since a second call would overwrite the pointer held in Dacl.
    DWORD Build(const std::vector<Grant>& Grants)
    {
        if (!InitializeSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION)) {
            return GetLastError();
        }
        std::vector<EXPLICIT_ACCESS_W> entries;
        // Copied because AllocateAndInitializeSid takes a non-const pointer to the authority.
        for (Grant grant : Grants) {
            std::vector<DWORD> r = grant.SubAuthorities;
            // The call always takes eight values, so missing ones are filled with zero, while the
            // count passed still comes from the original list: {18} goes in as count 1 with 18 and
            // seven zeros.
            r.resize(8);
            PSID sid = nullptr;
            if (!AllocateAndInitializeSid(&grant.Authority, (BYTE)grant.SubAuthorities.size(), r[0], r[1], r[2], r[3],
                    r[4], r[5], r[6], r[7], &sid)) {
                return GetLastError();
            }
            // Recorded before any later step can fail, so the destructor frees it on every return
            // path.
            Sids.push_back(sid);
            EXPLICIT_ACCESS_W entry = {};
            entry.grfAccessPermissions = grant.Rights;
            entry.grfAccessMode = SET_ACCESS;
            entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
            entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entry.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
            // With TRUSTEE_IS_SID this field carries the SID pointer, not text, hence the cast.
            entry.Trustee.ptstrName = (LPWSTR)sid;
            entries.push_back(entry);
        }
        // With no grants the count is zero, and the result must still be a list without entries. A
        // null list would mean the opposite, access for everyone.
        if (DWORD error = SetEntriesInAclW((ULONG)entries.size(), entries.data(), nullptr, &Dacl); error != 0) {
            return error;
        }
        return SetSecurityDescriptorDacl(&Descriptor, TRUE, Dacl, FALSE) ? ERROR_SUCCESS : GetLastError();
    }

    // The result points into this object, so it must not outlive it.
    SECURITY_ATTRIBUTES Attributes() { return {sizeof(SECURITY_ATTRIBUTES), &Descriptor, FALSE}; }

    ~FolderDescriptor()
    {
        for (PSID sid : Sids) {
            // FreeSid returns null on success.
            EXPECT_EQ(FreeSid(sid), nullptr);
        }
        LocalFree(Dacl);
    }
};

// Keeps the permission, set-id and sticky bits and drops the file type, so 040755 compares as
// 0755. If stat fails, the zeroed status makes the result 0 and the test is marked failed.
mode_t ModeOf(const std::string& Path)
{
    struct stat status = {};
    EXPECT_EQ(stat(Path.c_str(), &status), 0) << Path;
    return status.st_mode & 07777;
}

TEST_F(FolderSecurityTest, TheListIsLaidOutAsWindowsLaysItOut)
{
    FolderDescriptor folder;
    ASSERT_EQ(folder.Build({Administrators}), ERROR_SUCCESS);
    const unsigned char expected[] = {
        2, 0, 32, 0, 1, 0, 0, 0,                        // revision, size 32, one entry
        0, 3, 24, 0, 0xFF, 0x01, 0x1F, 0x00,            // allowed, inherited by folders and files, all file rights
        1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0, // S-1-5-32-544
    };
    // Asserted first, since the comparison below reads this many bytes from the list. The size is
    // an 8-byte header plus one 24-byte entry: 4 for its header, 4 for the rights and 16 for the
    // SID.
    ASSERT_EQ(folder.Dacl->AclSize, sizeof(expected));
    EXPECT_EQ(std::memcmp(folder.Dacl, expected, sizeof(expected)), 0);
    EXPECT_EQ(folder.Descriptor.Revision, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(folder.Descriptor.Control, SE_DACL_PRESENT);
    EXPECT_EQ(folder.Descriptor.Dacl, folder.Dacl);
}

TEST_F(FolderSecurityTest, AFolderGetsThePermissionsOfItsList)
{
    const Grant everyoneReads = {SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}, GENERIC_READ | GENERIC_EXECUTE};
    const Grant systemAll = {SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}, GENERIC_ALL};
    const Grant everyoneTraverses = {SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}, FILE_TRAVERSE};
    const Grant everyoneAdds = {SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}, FILE_LIST_DIRECTORY | FILE_ADD_FILE};
    const struct {
        std::vector<Grant> Grants;
        // Administrators and the system account count towards the owner's digit, and everyone's
        // rights reach all three. Full rights plus traverse for everyone gives 0711; listing and
        // adding files for everyone, without traverse, gives 0666.
        mode_t Mode;
    } cases[] = {
        {{Administrators}, 0700},
        {{Administrators, everyoneReads}, 0755},
        {{systemAll, everyoneTraverses}, 0711},
        {{everyoneAdds}, 0666},
        {{}, 0}, // an empty list lets nobody in
    };
    int n = 0;
    for (const auto& c : cases) {
        FolderDescriptor folder;
        ASSERT_EQ(folder.Build(c.Grants), ERROR_SUCCESS);
        SECURITY_ATTRIBUTES attributes = folder.Attributes();
        // Each case needs its own folder name, as creating an existing one fails. The single digit
        // works for up to ten cases.
        std::u16string name = u"C:\\Windows\\folder" + std::u16string(1, (char16_t)(u'0' + n));
        ASSERT_TRUE(CreateDirectoryW(name.c_str(), &attributes)) << n;
        EXPECT_EQ(ModeOf(Root + "/folder" + std::to_string(n)), c.Mode) << n;
        n++;
    }

    // Fixes the mask so the results are predictable: the explicit descriptor must yield 0777 in
    // spite of it, while the folder without one gets 0777 less 022, or 0755. The mask is
    // process-wide, so it is put back afterwards.
    mode_t previous = umask(022);
    SECURITY_DESCRIPTOR open;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE)); // no list: everyone has every right
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &open, FALSE};
    EXPECT_TRUE(CreateDirectoryW(u"C:\\Windows\\open", &attributes));
    EXPECT_TRUE(CreateDirectoryW(u"C:\\Windows\\plain", nullptr));
    umask(previous);
    EXPECT_EQ(ModeOf(Root + "/open"), 0777u);
    EXPECT_EQ(ModeOf(Root + "/plain"), 0755u);
}

TEST_F(FolderSecurityTest, FoldersThatCannotBeMade)
{
    EXPECT_TRUE(CreateDirectoryW(u"C:\\Windows\\made", nullptr));
    // Names match regardless of case, even where the host could hold both spellings.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\MADE", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // Only the last component is created; a missing parent is an error.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\missing\\made", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    FolderDescriptor user; // a trustee the machine has no user for
    ASSERT_EQ(user.Build({{SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 1001}, FILE_ALL_ACCESS}}), ERROR_SUCCESS);
    SECURITY_ATTRIBUTES attributes = user.Attributes();
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\user", &attributes));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);

    FolderDescriptor denied;
    // Build makes only allowing entries, so the finished list is edited in place. The first entry
    // starts right after the ACL header, which is where Dacl + 1 points.
    ASSERT_EQ(denied.Build({Administrators}), ERROR_SUCCESS);
    ((ACE_HEADER*)(denied.Dacl + 1))->AceType = ACCESS_DENIED_ACE_TYPE;
    attributes = denied.Attributes();
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\denied", &attributes));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);

    FolderDescriptor broken;
    // The list is 32 bytes and its entry starts at offset 8, so at most 24 bytes are available to
    // it.
    ASSERT_EQ(broken.Build({Administrators}), ERROR_SUCCESS);
    ((ACE_HEADER*)(broken.Dacl + 1))->AceSize = 200; // past the list's end
    attributes = broken.Attributes();
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\broken", &attributes));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
    broken.Descriptor.Revision = 2;
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\broken", &attributes));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);

    struct stat status;
    // A refused descriptor must not leave a folder behind.
    for (const char* name : {"/user", "/denied", "/broken"}) {
        EXPECT_NE(stat((Root + name).c_str(), &status), 0) << name;
    }
}

TEST_F(FolderSecurityTest, RefusedArguments)
{
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNKNOWN_REVISION);
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // A self-relative descriptor stores offsets in place of pointers, so it cannot take a list by
    // address.
    descriptor.Control |= SE_SELF_RELATIVE;
    EXPECT_FALSE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // Nine is one more than the eight sub-authorities the call has room for.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.ptstrName = (LPWSTR)sid;
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), (DWORD)ERROR_SUCCESS);
    // Shared by the refused calls below and checked once at the end: none of them may store a list
    // here.
    PACL merged = nullptr;
    EXPECT_EQ(SetEntriesInAclW(1, &entry, acl, &merged), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    entry.grfAccessMode = DENY_ACCESS;
    EXPECT_EQ(SetEntriesInAclW(1, &entry, nullptr, &merged), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    // Each probe restores the field changed before it, so only one thing is wrong at a time.
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    EXPECT_EQ(SetEntriesInAclW(1, &entry, nullptr, &merged), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.grfInheritance = 0x10;
    EXPECT_EQ(SetEntriesInAclW(1, &entry, nullptr, &merged), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(merged, nullptr);
    LocalFree(acl);
    FreeSid(sid);
}

} // namespace
