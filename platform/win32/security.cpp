// Security descriptors as a program builds them for a folder, and what they mean for the
// folder's permissions: the machine's administrators and SYSTEM are the folder's owner (a
// program that runs as root), Everyone is every user.
#include <aclapi.h>
#include <fileapi.h>

#include "private.h"

#include <cstring>

namespace {

constexpr BYTE MaxSubAuthorities = 8;

// Counts from offsetof because SID itself already contains one sub-authority: two of them make 8 +
// 2 * 4 = 16 bytes.
size_t SidLength(BYTE SubAuthorityCount) { return offsetof(SID, SubAuthority) + SubAuthorityCount * sizeof(DWORD); }

bool IsValidSid(const SID* Sid)
{
    return Sid != nullptr && Sid->Revision == SID_REVISION && Sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Accepts descriptors whose Dacl is a pointer; a self-relative one holds an offset in its place.
// *Error is written on failure and left alone otherwise.
bool IsAbsoluteDescriptor(const SECURITY_DESCRIPTOR* Descriptor, DWORD* Error)
{
    if (Descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        *Error = ERROR_UNKNOWN_REVISION;
        return false;
    }
    if ((Descriptor->Control & SE_SELF_RELATIVE) != 0) {
        *Error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    return true;
}

// Authority is the last of six bytes, the other five being zero. Administrators, S-1-5-32-544, is
// authority 5 with {32, 544}. The count is compared first, so the loop stays within the SID's own
// sub-authorities.
bool SidIs(const SID* Sid, BYTE Authority, std::initializer_list<DWORD> SubAuthorities)
{
    const BYTE authority[6] = {0, 0, 0, 0, 0, Authority};
    if (Sid->SubAuthorityCount != SubAuthorities.size() ||
        std::memcmp(Sid->IdentifierAuthority.Value, authority, sizeof(authority)) != 0) {
        return false;
    }
    size_t i = 0;
    for (DWORD rid : SubAuthorities) {
        if (Sid->SubAuthority[i++] != rid) {
            return false;
        }
    }
    return true;
}

// Read, write and search rights of a folder as permission bits of one class (rwx in 0-7).
mode_t ClassBitsOf(ACCESS_MASK Mask)
{
    mode_t bits = 0;
    if ((Mask & (GENERIC_ALL | GENERIC_READ | FILE_LIST_DIRECTORY)) != 0) {
        bits |= 4;
    }
    if ((Mask & (GENERIC_ALL | GENERIC_WRITE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY)) != 0) {
        bits |= 2;
    }
    if ((Mask & (GENERIC_ALL | GENERIC_EXECUTE | FILE_TRAVERSE)) != 0) {
        bits |= 1;
    }
    return bits;
}

// The entry at Ace, when the list holds it whole, as an allowed entry's layout.
const ACCESS_ALLOWED_ACE* EntryAt(const BYTE* Ace, const BYTE* End)
{
    ACE_HEADER header;
    // The fixed part must fit before it is read; it reaches far enough to cover the SID's revision
    // and count, which the checks below use.
    if (End - Ace < (ptrdiff_t)sizeof(ACCESS_ALLOWED_ACE)) {
        return nullptr;
    }
    std::memcpy(&header, Ace, sizeof(header));
    const ACCESS_ALLOWED_ACE* entry = (const ACCESS_ALLOWED_ACE*)Ace;
    const SID* sid = (const SID*)&entry->SidStart;
    // AceSize is the step to the next entry, so it must be at least the fixed size, a multiple of
    // 4 for alignment, and within the list. The SID must fit behind header and mask: with two
    // sub-authorities it takes 16 bytes, so AceSize must be 24 or more.
    if (header.AceSize < sizeof(ACCESS_ALLOWED_ACE) || header.AceSize % sizeof(DWORD) != 0 ||
        header.AceSize > End - Ace || !IsValidSid(sid) ||
        SidLength(sid->SubAuthorityCount) > header.AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart)) {
        return nullptr;
    }
    return entry;
}

// Joins the entries by OR, so their order does not matter: Administrators with GENERIC_ALL give
// 0700, Everyone with GENERIC_READ and GENERIC_EXECUTE 0555, together 0755. An empty list gives 0.
// After an error *Mode may hold part of the result.
DWORD ModeOfDacl(const ACL* Dacl, mode_t* Mode)
{
    *Mode = 0;
    if (Dacl->AclSize < sizeof(ACL)) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    const BYTE* ace = (const BYTE*)(Dacl + 1);
    const BYTE* end = (const BYTE*)Dacl + Dacl->AclSize;
    for (WORD i = 0; i < Dacl->AceCount; i++) {
        const ACCESS_ALLOWED_ACE* entry = EntryAt(ace, end);
        if (entry == nullptr) {
            return ERROR_INVALID_SECURITY_DESCR;
        }
        // A denying entry takes rights away, which joining bits cannot express.
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            Win32NotSupported("CreateDirectoryW", "an access entry other than an allowed one");
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        const SID* sid = (const SID*)&entry->SidStart;
        mode_t bits = ClassBitsOf(entry->Mask);
        // Everyone includes the owner and the group, so the bits go into all three classes; the
        // branch below fills the owner's alone.
        if (SidIs(sid, 1, {SECURITY_WORLD_RID})) {
            *Mode |= bits << 6 | bits << 3 | bits;
        } else if (SidIs(sid, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) ||
                   SidIs(sid, 5, {SECURITY_LOCAL_SYSTEM_RID})) {
            *Mode |= bits << 6;
        } else {
            Win32NotSupported("CreateDirectoryW", "a trustee other than Administrators, SYSTEM and Everyone");
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        ace += entry->Header.AceSize;
    }
    return ERROR_SUCCESS;
}

} // namespace

// Gives the mode for a folder. *Exact stays false when the caller named no access list, and *Mode
// is then 0777; it turns true when a list, even a NULL one, sets the rights. Both values count
// when ERROR_SUCCESS is returned.
DWORD Win32FolderModeOf(const SECURITY_ATTRIBUTES* Attributes, mode_t* Mode, bool* Exact)
{
    *Mode = 0777;
    *Exact = false;
    if (Attributes == nullptr || Attributes->lpSecurityDescriptor == nullptr) {
        return ERROR_SUCCESS;
    }
    const SECURITY_DESCRIPTOR* descriptor = (const SECURITY_DESCRIPTOR*)Attributes->lpSecurityDescriptor;
    DWORD error = ERROR_SUCCESS;
    if (!IsAbsoluteDescriptor(descriptor, &error)) {
        return error == ERROR_UNKNOWN_REVISION ? ERROR_INVALID_SECURITY_DESCR : error;
    }
    if ((descriptor->Control & SE_DACL_PRESENT) == 0) {
        return ERROR_SUCCESS; // the folder inherits its parent's
    }
    *Exact = true;
    // A NULL list leaves the 0777 from above, whereas a list with no entries goes to ModeOfDacl
    // and grants nothing.
    return descriptor->Dacl == nullptr ? ERROR_SUCCESS : ModeOfDacl(descriptor->Dacl, Mode); // NULL: every right
}

HYL_PLATFORM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    // Zeroed control bits mean absolute form and no access list, a state SetSecurityDescriptorDacl
    // accepts once the revision is set, so this call has to come first.
    std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    ((SECURITY_DESCRIPTOR*)pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

HYL_PLATFORM_API BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
    DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3, DWORD nSubAuthority4,
    DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid)
{
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > MaxSubAuthorities) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Makes room for all eight sub-authorities whatever the count; LPTR zeroes the slots that the
    // copy below does not fill. The caller gives the memory back with FreeSid.
    SID* sid = (SID*)LocalAlloc(LPTR, SidLength(MaxSubAuthorities));
    if (sid == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const DWORD subAuthorities[MaxSubAuthorities] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
        nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    std::memcpy(sid->SubAuthority, subAuthorities, nSubAuthorityCount * sizeof(DWORD));
    *pSid = sid;
    return TRUE;
}

HYL_PLATFORM_API PVOID FreeSid(PSID pSid) { return LocalFree(pSid); }

// Stores the pointer without copying the list, so the list must live as long as the descriptor is
// used.
HYL_PLATFORM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
    PACL pDacl, BOOL bDaclDefaulted)
{
    SECURITY_DESCRIPTOR* descriptor = (SECURITY_DESCRIPTOR*)pSecurityDescriptor;
    DWORD error = ERROR_SUCCESS;
    if (!IsAbsoluteDescriptor(descriptor, &error)) {
        SetLastError(error);
        return FALSE;
    }
    descriptor->Control &= (SECURITY_DESCRIPTOR_CONTROL) ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    descriptor->Dacl = nullptr;
    if (bDaclPresent) {
        descriptor->Control |= SE_DACL_PRESENT | (bDaclDefaulted ? SE_DACL_DEFAULTED : 0);
        descriptor->Dacl = pDacl;
    }
    return TRUE;
}

// Works in two passes: the first checks the entries and adds up their size, the second fills the
// list. Errors come back as the return value, with *NewAcl NULL once the arguments are accepted.
// The caller frees the list with LocalFree.
HYL_PLATFORM_API DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
    PACL OldAcl, PACL* NewAcl)
{
    if (NewAcl == nullptr || (cCountOfExplicitEntries != 0 && pListOfExplicitEntries == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    *NewAcl = nullptr;
    if (OldAcl != nullptr) {
        Win32NotSupported("SetEntriesInAclW", "merging with an old list");
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    size_t size = sizeof(ACL);
    for (ULONG i = 0; i < cCountOfExplicitEntries; i++) {
        const EXPLICIT_ACCESS_W& entry = pListOfExplicitEntries[i];
        // Granting and setting differ in how they treat old entries; with no old list they come to
        // the same.
        if ((entry.grfAccessMode != GRANT_ACCESS && entry.grfAccessMode != SET_ACCESS) ||
            entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || entry.Trustee.pMultipleTrustee != nullptr) {
            Win32NotSupported("SetEntriesInAclW", "an entry other than granting or setting rights to a SID");
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        const SID* sid = (const SID*)entry.Trustee.ptstrName;
        if (!IsValidSid(sid) || (entry.grfInheritance & ~(DWORD)VALID_INHERIT_FLAGS) != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        // Everyone takes 8 + 12 = 20 bytes and Administrators 8 + 16 = 24; with the 8 of the ACL
        // header a list of both has 52.
        size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + SidLength(sid->SubAuthorityCount);
        // AclSize is a WORD. The limit also bounds the count, as an entry takes at least 16 bytes,
        // so AceCount fits its WORD too.
        if (size > 0xFFFF) {
            return ERROR_INVALID_PARAMETER; // more than a list can hold
        }
    }
    ACL* acl = (ACL*)LocalAlloc(LPTR, size);
    if (acl == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    acl->AclRevision = ACL_REVISION;
    acl->AclSize = (WORD)size;
    acl->AceCount = (WORD)cCountOfExplicitEntries;
    BYTE* ace = (BYTE*)(acl + 1);
    for (ULONG i = 0; i < cCountOfExplicitEntries; i++) {
        const EXPLICIT_ACCESS_W& entry = pListOfExplicitEntries[i];
        const SID* sid = (const SID*)entry.Trustee.ptstrName;
        size_t sidLength = SidLength(sid->SubAuthorityCount);
        ACCESS_ALLOWED_ACE* allowed = (ACCESS_ALLOWED_ACE*)ace;
        allowed->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
        allowed->Header.AceFlags = (BYTE)entry.grfInheritance;
        allowed->Header.AceSize = (WORD)(offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength);
        allowed->Mask = entry.grfAccessPermissions;
        std::memcpy(&allowed->SidStart, sid, sidLength);
        ace += allowed->Header.AceSize;
    }
    *NewAcl = acl;
    return ERROR_SUCCESS;
}
