// Algorithm registry and object model: the families register their algorithm names with a
// factory and an operation table; every algorithm, key and secret object starts with the
// common head.
#pragma once

#include "pymos.h"

#define PYM_ALG_NAME_CHARS 64
#define PYM_ALG_OPS_SLOTS 22

// Private and public blob-type selectors of the GetKeyBlobType slot.
#define PYM_PUBLIC_BLOB_SELECTOR 1
#define PYM_PRIVATE_BLOB_SELECTOR 2

// The reserved word of a secret whose family gives secrets and keys one magic.
#define PYM_SECRET_KIND 0x54524353UL
// The reserved word of a key of the software provider's ECDH interface, handed to the provider
// as the public key of an agreement: a key from outside the provider.
#define PYM_FOREIGN_KEY_MARK 0x4D534B59UL

// The kinds of object a handle names.
typedef enum _PYM_HANDLE_TYPE {
    PymHandleTypeAlgorithm = 0,
    PymHandleTypeKey = 1,
    PymHandleTypeSecret = 2,
    PymHandleTypeGenericWithArguments = 3,
    PymHandleTypeGeneric = 4,
} PYM_HANDLE_TYPE;

typedef struct _PYM_ALG_OBJECT PYM_ALG_OBJECT, *PPYM_ALG_OBJECT;
typedef struct _PYM_KEY_OBJECT PYM_KEY_OBJECT, *PPYM_KEY_OBJECT;
typedef struct _PYM_SECRET_OBJECT PYM_SECRET_OBJECT, *PPYM_SECRET_OBJECT;

typedef BOOLEAN PYM_VALIDATE_OBJECT(_In_ PVOID Object);
typedef NTSTATUS PYM_GET_KEY_BLOB_TYPE(_In_ PVOID Object, _In_ ULONG Selector, _Out_writes_bytes_(BufferBytes) PWSTR Buffer,
    _In_ ULONG BufferBytes, _Out_ PULONG ResultLength);
typedef NTSTATUS PYM_OPEN_ALGORITHM(_Inout_ PPYM_ALG_OBJECT Algorithm, _In_ LPCWSTR AlgorithmName, _In_ ULONG Flags);
typedef NTSTATUS PYM_CLOSE_ALGORITHM(_Inout_ PPYM_ALG_OBJECT Algorithm, _In_ ULONG Flags);
typedef PPYM_KEY_OBJECT PYM_CREATE_KEY_OBJECT(_In_ PPYM_ALG_OBJECT Algorithm, _In_ ULONG KeyLength);
typedef NTSTATUS PYM_DESTROY_KEY(_Inout_ PPYM_KEY_OBJECT Key);
typedef NTSTATUS PYM_IMPORT_KEY_PAIR(_In_ PPYM_ALG_OBJECT Algorithm, _In_ LPCWSTR BlobType, _Inout_ PPYM_KEY_OBJECT Key,
    _In_reads_bytes_(BlobLength) PUCHAR Blob, _In_ ULONG BlobLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_EXPORT_KEY(_In_ PPYM_KEY_OBJECT Key, _In_opt_ PPYM_KEY_OBJECT ExportKey, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
typedef NTSTATUS PYM_SIGN_HASH(_In_ PPYM_KEY_OBJECT Key, _In_opt_ PVOID PaddingInfo,
    _In_reads_bytes_(HashLength) PUCHAR Hash, _In_ ULONG HashLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_VERIFY_SIGNATURE(_In_ PPYM_KEY_OBJECT Key, _In_opt_ PVOID PaddingInfo,
    _In_reads_bytes_(HashLength) PUCHAR Hash, _In_ ULONG HashLength,
    _In_reads_bytes_(SignatureLength) PUCHAR Signature, _In_ ULONG SignatureLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_GENERATE_KEY_PAIR(_In_ PPYM_ALG_OBJECT Algorithm, _Inout_ PPYM_KEY_OBJECT Key,
    _In_ ULONG KeyLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_FINALIZE_KEY_PAIR(_Inout_ PPYM_KEY_OBJECT Key, _In_ ULONG Flags);
typedef NTSTATUS PYM_GET_PROPERTY(_In_ PVOID Object, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
typedef NTSTATUS PYM_SET_PROPERTY(_Inout_ PVOID Object, _In_ LPCWSTR Property,
    _In_reads_bytes_(InputLength) PUCHAR Input, _In_ ULONG InputLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_ENCRYPT_DECRYPT(_Inout_ PPYM_KEY_OBJECT Key, _In_reads_bytes_opt_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ PVOID PaddingInfo, _Inout_updates_bytes_opt_(IvLength) PUCHAR Iv,
    _In_ ULONG IvLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_SECRET_AGREEMENT(_In_ PPYM_KEY_OBJECT PrivateKey, _In_ PPYM_KEY_OBJECT PublicKey,
    _Inout_ PPYM_SECRET_OBJECT Secret, _In_ ULONG Flags);
typedef NTSTATUS PYM_DERIVE_KEY(_In_ PPYM_SECRET_OBJECT Secret, _In_ LPCWSTR KdfName,
    _In_opt_ BCryptBufferDesc* ParameterList, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);
typedef NTSTATUS PYM_DESTROY_SECRET(_Inout_ PPYM_SECRET_OBJECT Secret);
typedef PPYM_SECRET_OBJECT PYM_CREATE_SECRET_OBJECT(_In_ PPYM_KEY_OBJECT PrivateKey);

// A family's operation table, in slot order; any slot may be empty.
typedef struct _PYM_ALG_OPS {
    PYM_VALIDATE_OBJECT* ValidateAlgorithm;
    PYM_VALIDATE_OBJECT* ValidateKey;
    PYM_GET_KEY_BLOB_TYPE* GetKeyBlobType;
    PYM_OPEN_ALGORITHM* OpenAlgorithm;
    PYM_CLOSE_ALGORITHM* CloseAlgorithm;
    PYM_CREATE_KEY_OBJECT* CreateKeyObject;
    PYM_DESTROY_KEY* DestroyKey;
    PYM_IMPORT_KEY_PAIR* ImportKeyPair;
    PYM_EXPORT_KEY* ExportKey;
    PYM_SIGN_HASH* SignHash;
    PYM_VERIFY_SIGNATURE* VerifySignature;
    PYM_GENERATE_KEY_PAIR* GenerateKeyPair;
    PYM_FINALIZE_KEY_PAIR* FinalizeKeyPair;
    PYM_GET_PROPERTY* GetProperty;
    PYM_SET_PROPERTY* SetProperty;
    PYM_ENCRYPT_DECRYPT* Encrypt;
    PYM_ENCRYPT_DECRYPT* Decrypt;
    PYM_SECRET_AGREEMENT* SecretAgreement;
    PYM_DERIVE_KEY* DeriveKey;
    PYM_DESTROY_SECRET* DestroySecret;
    PYM_VALIDATE_OBJECT* ValidateSecret;
    PYM_CREATE_SECRET_OBJECT* CreateSecretObject;
} PYM_ALG_OPS, *PPYM_ALG_OPS;
static_assert(sizeof(PYM_ALG_OPS) == PYM_ALG_OPS_SLOTS * sizeof(PVOID));
static_assert(offsetof(PYM_ALG_OPS, ValidateSecret) == 20 * sizeof(PVOID));
static_assert(offsetof(PYM_ALG_OPS, CreateSecretObject) == 21 * sizeof(PVOID));

// The common head of every algorithm, key and secret object. The kernel build keeps the
// algorithm's dispatch mark, the user build the object's kernel handle.
typedef struct _PYM_OBJECT_HEADER {
    ULONG Magic; // family and kind
    ULONG Reserved; // PYM_SECRET_KIND in a secret that carries its family's key magic; 0x4D534B59 in
                    // a key of the software provider's ECDH interface
    PYM_ALG_OPS Ops;
    WCHAR AlgorithmName[PYM_ALG_NAME_CHARS];
    ULONG SoftwareOnly;
#ifdef _KERNEL_MODE
    ULONG NoAccelerator;
#else
    ULONG64 KernelHandle; // the object's handle in PYMProv's table for this process
#endif
    BCRYPT_HANDLE SoftwareHandle; // the twin: algorithm, key or secret handle of the software provider
    ULONG OpenFlags;
    ULONG ParentFlags;
} PYM_OBJECT_HEADER, *PPYM_OBJECT_HEADER;
static_assert(offsetof(PYM_OBJECT_HEADER, Ops) == 8);
static_assert(offsetof(PYM_OBJECT_HEADER, AlgorithmName) == 184);
static_assert(offsetof(PYM_OBJECT_HEADER, SoftwareOnly) == 312);

// Whether the object's operations go to its twin alone. An operation the device failed marks an
// object that other threads may be using meanwhile, so the mark is read and set as one word.
inline BOOLEAN PymIsSoftwareOnly(const PYM_OBJECT_HEADER* Header)
{
    return ReadAcquire((LONG const volatile*)&Header->SoftwareOnly) != 0;
}
inline void PymSetSoftwareOnly(PPYM_OBJECT_HEADER Header) { WriteRelease((LONG volatile*)&Header->SoftwareOnly, 1); }
#ifdef _KERNEL_MODE
static_assert(offsetof(PYM_OBJECT_HEADER, NoAccelerator) == 316);
static_assert(offsetof(PYM_OBJECT_HEADER, SoftwareHandle) == 320);
static_assert(offsetof(PYM_OBJECT_HEADER, OpenFlags) == 328);
static_assert(offsetof(PYM_OBJECT_HEADER, ParentFlags) == 332);
static_assert(sizeof(PYM_OBJECT_HEADER) == 336);
#else
static_assert(offsetof(PYM_OBJECT_HEADER, KernelHandle) == 320);
static_assert(offsetof(PYM_OBJECT_HEADER, SoftwareHandle) == 328);
static_assert(offsetof(PYM_OBJECT_HEADER, OpenFlags) == 336);
static_assert(offsetof(PYM_OBJECT_HEADER, ParentFlags) == 340);
static_assert(sizeof(PYM_OBJECT_HEADER) == 344);
#endif

// The head, then family data. The software handle is the registration's shared one, except
// for "ECDH" and "ECDSA", whose objects own theirs.
struct _PYM_ALG_OBJECT {
    PYM_OBJECT_HEADER Header;
};

// The head and the common key fields, then family key data.
struct _PYM_KEY_OBJECT {
    PYM_OBJECT_HEADER Header;
    ULONG GenerateFlags;
    ULONG FinalizeFlags; // kept for a later software finalize
    ULONG KeyLength;     // bits
    UCHAR AcceleratorKeyCreated;
    UCHAR AcceleratorKeyMaterialPresent;
    UCHAR Ready;
    UCHAR SoftwareTwinExists;
};
static_assert(offsetof(PYM_KEY_OBJECT, GenerateFlags) == sizeof(PYM_OBJECT_HEADER));
static_assert(offsetof(PYM_KEY_OBJECT, AcceleratorKeyCreated) == sizeof(PYM_OBJECT_HEADER) + 12);
static_assert(offsetof(PYM_KEY_OBJECT, SoftwareTwinExists) == sizeof(PYM_OBJECT_HEADER) + 15);
static_assert(sizeof(PYM_KEY_OBJECT) == sizeof(PYM_OBJECT_HEADER) + 16);

// The head (its software handle is the secret of a software agreement), then family data.
struct _PYM_SECRET_OBJECT {
    PYM_OBJECT_HEADER Header;
};

typedef PPYM_ALG_OBJECT PYM_ALG_FACTORY(_In_ ULONG OpenFlags);

// One registered algorithm name; its software handles open as PYM_OPEN_AT_REGISTRATION says.
typedef struct _PYM_ALG_REGISTRATION {
    WCHAR Name[PYM_ALG_NAME_CHARS];
    PYM_ALG_FACTORY* Factory;
    PYM_ALG_OPS Ops;
    BCRYPT_ALG_HANDLE PlainHandle;
    BCRYPT_ALG_HANDLE DispatchHandle;
    struct _PYM_ALG_REGISTRATION* Next;
} PYM_ALG_REGISTRATION, *PPYM_ALG_REGISTRATION;

// Copies at most 63 characters of the name and a NUL, as registrations and objects keep it.
VOID CopyAlgorithmName(_Out_writes_(PYM_ALG_NAME_CHARS) PWSTR Destination, _In_ LPCWSTR Name);

// Software fail-over stays on unless "SWFailOverDisabled" reads 1; none is left alone.
_IRQL_requires_(PASSIVE_LEVEL) VOID ReadSwFailoverSetting(_Inout_opt_ PPYM_PROV_CONFIG Configuration);
// Stores the configuration (all zero for none) and empties the registration list.
VOID InitAlgorithmRegistry(_In_opt_ const PYM_PROV_CONFIG* Configuration);
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN PymRegisterAlgorithm(_In_ LPCWSTR Name, _In_ PYM_ALG_FACTORY* Factory,
    _In_ const PYM_ALG_OPS* Ops);
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN PymUnregisterAlgorithm(_In_ LPCWSTR Name);
PPYM_ALG_REGISTRATION FindAlgorithm(_In_opt_ LPCWSTR Name);
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN IsSoftwareProviderAlgorithm(_In_opt_ LPCWSTR Name);
PPYM_ALG_OBJECT CreateAlgorithmObject(_In_ LPCWSTR Name, _In_ ULONG OpenFlags);
VOID FreeAlgorithmObject(_In_opt_ PPYM_ALG_OBJECT Algorithm);
_IRQL_requires_(PASSIVE_LEVEL) BCRYPT_ALG_HANDLE GetSoftwareAlgorithmHandle(_In_ LPCWSTR Name, _In_ ULONG Flags);
