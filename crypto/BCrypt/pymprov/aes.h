// PYMProv's AES cipher provider: "AES" and "XTS-AES" algorithm and key objects over software
// twins in "Microsoft Primitive Provider", keeping what the accelerator path needs (mode, key
// bytes, cached sessions), and the load-balancing table its "CngChatConfiguration" answers.
#pragma once

#include <ntddk.h>
#include <bcrypt_provider.h>

#include <accellib.h>

#include <cstddef>

#define PYM_AES_ALG_MAGIC 0xDEADBEEFUL
#define PYM_AES_KEY_MAGIC 0x0BADF00DUL

// Bytes a key object needs besides the twin's key object, which starts at byte 80.
#define PYM_AES_KEY_HEAD_SIZE 88
#define PYM_AES_KEY_ROOM 36      // key bytes kept, of which the first 32 at most are used
#define PYM_AES_MAX_KEY_BYTES 32 // the most the accelerator session is set up from

// Key lengths as the accelerator's session set-up names them; PymAesKeyRefused is refused.
#define PymAesKey128 0
#define PymAesKey192 1
#define PymAesKey256 2
#define PymAesKeyRefused 4

typedef struct _PYM_AES_ALG_OBJECT {
    ULONG Magic;
    BCRYPT_ALG_HANDLE Twin;
    ULONG WipeLength;         // this object's size: closing and key destruction wipe as much
    ULONG Paged;              // work buffers come from paged pool
    ULONG KeyHeadSize;        // PYM_AES_KEY_HEAD_SIZE
    UCHAR Dispatch;           // opened with BCRYPT_PROV_DISPATCH
    ULONG SoftwareOnly;       // a property only the twin took: every call goes to the twin
    ULONG Mode;               // ACCEL_CIPHER_MODE that new keys start in
    ULONG KeyLength;          // bytes
    PACCEL_INSTANCE_RECORD Instance; // the symmetric instance of the latest call
    LONG LastStatus;                 // of the latest accelerator call
} PYM_AES_ALG_OBJECT, *PPYM_AES_ALG_OBJECT;
static_assert(sizeof(PYM_AES_ALG_OBJECT) == 64);
static_assert(offsetof(PYM_AES_ALG_OBJECT, Twin) == 8 && offsetof(PYM_AES_ALG_OBJECT, Dispatch) == 28 &&
              offsetof(PYM_AES_ALG_OBJECT, Mode) == 36 && offsetof(PYM_AES_ALG_OBJECT, Instance) == 48 &&
              offsetof(PYM_AES_ALG_OBJECT, LastStatus) == 56);

typedef struct _PYM_AES_SESSION PYM_AES_SESSION, *PPYM_AES_SESSION;

// In the caller's key-object buffer.
typedef struct _PYM_AES_KEY_OBJECT {
    ULONG Magic;
    UCHAR Key[PYM_AES_KEY_ROOM];
    PPYM_AES_ALG_OBJECT Algorithm;
    ULONG KeyLength; // bytes
    ULONG Mode;      // ACCEL_CIPHER_MODE of this key
    PPYM_AES_SESSION volatile EncryptSession;
    PPYM_AES_SESSION volatile DecryptSession;
    BCRYPT_KEY_HANDLE TwinKey;
    UCHAR TwinKeyObject[PYM_AES_KEY_HEAD_SIZE - 80]; // runs on for the twin's "ObjectLength"
} PYM_AES_KEY_OBJECT, *PPYM_AES_KEY_OBJECT;
static_assert(sizeof(PYM_AES_KEY_OBJECT) == PYM_AES_KEY_HEAD_SIZE);
static_assert(offsetof(PYM_AES_KEY_OBJECT, Algorithm) == 40 && offsetof(PYM_AES_KEY_OBJECT, KeyLength) == 48 &&
              offsetof(PYM_AES_KEY_OBJECT, EncryptSession) == 56 && offsetof(PYM_AES_KEY_OBJECT, TwinKey) == 72 &&
              offsetof(PYM_AES_KEY_OBJECT, TwinKeyObject) == 80);

// The AES provider's table; nothing hands it out, the self tests call it directly.
extern const BCRYPT_CIPHER_FUNCTION_TABLE PymCipherFunctionTable;

NTSTATUS AesOpenAlgorithmProvider(_Out_ BCRYPT_ALG_HANDLE* Algorithm, _In_ LPCWSTR Name, _In_ ULONG Flags);
NTSTATUS AesGetProperty(_In_ BCRYPT_HANDLE Object, _In_ LPCWSTR Property, _Out_writes_bytes_opt_(Size) PUCHAR Output,
    _In_ ULONG Size, _Out_ ULONG* Result, _In_ ULONG Flags);
NTSTATUS AesSetProperty(_Inout_ BCRYPT_HANDLE Object, _In_ LPCWSTR Property, _In_reads_bytes_(Size) PUCHAR Input,
    _In_ ULONG Size, _In_ ULONG Flags);
NTSTATUS AesCloseAlgorithmProvider(_Inout_ BCRYPT_ALG_HANDLE Algorithm, _In_ ULONG Flags);
NTSTATUS AesGenerateKey(_Inout_ BCRYPT_ALG_HANDLE Algorithm, _Out_ BCRYPT_KEY_HANDLE* Key,
    _Out_writes_bytes_opt_(KeyObjectSize) PUCHAR KeyObject, _In_ ULONG KeyObjectSize,
    _In_reads_bytes_(SecretLength) PUCHAR Secret, _In_ ULONG SecretLength, _In_ ULONG Flags);
NTSTATUS AesEncrypt(_Inout_ BCRYPT_KEY_HANDLE Key, _In_reads_bytes_opt_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ VOID* Information, _Inout_updates_bytes_opt_(IvLength) PUCHAR Iv,
    _In_ ULONG IvLength, _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize,
    _Out_ ULONG* Result, _In_ ULONG Flags);
NTSTATUS AesDecrypt(_Inout_ BCRYPT_KEY_HANDLE Key, _In_reads_bytes_opt_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ VOID* Information, _Inout_updates_bytes_opt_(IvLength) PUCHAR Iv,
    _In_ ULONG IvLength, _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize,
    _Out_ ULONG* Result, _In_ ULONG Flags);
NTSTATUS AesImportKey(_In_ BCRYPT_ALG_HANDLE Algorithm, _In_opt_ BCRYPT_KEY_HANDLE ImportKey, _In_ LPCWSTR BlobType,
    _Out_ BCRYPT_KEY_HANDLE* Key, _Out_writes_bytes_opt_(KeyObjectSize) PUCHAR KeyObject, _In_ ULONG KeyObjectSize,
    _In_reads_bytes_(InputSize) PUCHAR Input, _In_ ULONG InputSize, _In_ ULONG Flags);
NTSTATUS AesExportKey(_In_ BCRYPT_KEY_HANDLE Key, _In_opt_ BCRYPT_KEY_HANDLE ExportKey, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize, _Out_ ULONG* Result, _In_ ULONG Flags);
NTSTATUS AesDuplicateKey(_In_ BCRYPT_KEY_HANDLE Key, _Out_ BCRYPT_KEY_HANDLE* NewKey,
    _Out_writes_bytes_opt_(KeyObjectSize) PUCHAR KeyObject, _In_ ULONG KeyObjectSize, _In_ ULONG Flags);
NTSTATUS AesDestroyKey(_Inout_ BCRYPT_KEY_HANDLE Key);

// The object behind a handle of the kind the operation expects, or none.
PPYM_AES_ALG_OBJECT AesCheckAlgorithm(_In_opt_ BCRYPT_HANDLE Handle);
PPYM_AES_KEY_OBJECT AesCheckKey(_In_opt_ BCRYPT_HANDLE Handle);
ULONG AesKeySizeToAccelId(_In_ ULONG KeyLength);

#define PYM_AES_BLOCK_LENGTH 16
#define PYM_XTS_IV_LENGTH 8 // the IV in XTS: the data unit's sequence number

// A key's cached accelerator session: set up on Instance in Mode for one direction (and, with
// CCM and GCM, one tag and associated-data length), released with its last reference.
struct _PYM_AES_SESSION {
    LONG volatile References; // the key's slot and each call using it
    ULONG Generation;         // of Instance when the session was set up
    PACCEL_INSTANCE_RECORD Instance;
    PVOID Memory; // of the size cached in PYM_PROV_DEVEXT
    ULONG Mode;
    ULONG Direction;
    ULONG TagLength;
    ULONG AadLength;
};

// The call must go to the twin.
BOOLEAN AesUseSoftwarePath(_In_ BCRYPT_KEY_HANDLE Key, _In_opt_ PUCHAR Input, _In_ ULONG InputLength,
    _In_opt_ VOID* Information, _In_opt_ PUCHAR Iv, _In_ ULONG IvLength, _In_opt_ PUCHAR Output,
    _In_ ULONG OutputSize, _In_opt_ ULONG* Result, _In_ ULONG Flags);
// A session for the key and direction on a live instance, which stays counted in use (given
// back with AcceleratorEndInstanceUse) as the session stays referenced (AesReleaseSession).
PPYM_AES_SESSION AesCreateSession(_In_ PPYM_AES_KEY_OBJECT Key, _In_ ULONG Direction,
    _In_opt_ const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, _Out_ PACCEL_INSTANCE_RECORD* Instance);
VOID AesReleaseSession(_In_ PPYM_AES_SESSION Session);
// The key's cached sessions are let go of, removed where their instance still lives.
VOID AesReleaseKeySessions(_Inout_ PPYM_AES_KEY_OBJECT Key);
// In 64 bits: the padded length of a length near 4 GiB does not fit 32.
ULONG64 AesPaddedLength(_In_ ULONG Length, _In_ ULONG Block);
ULONG Pkcs7Pad(_In_reads_bytes_(Length) const UCHAR* Input, _In_ ULONG Length, _In_ ULONG Block,
    _Out_writes_bytes_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength);

// "CngChatConfiguration": load-balancing values for hardware (group 1) and software (group 2)
// work, read from the Parameters key at every query.
#define PYM_CHAT_ENTRIES 9
#define PYM_CHAT_HARDWARE 1
#define PYM_CHAT_SOFTWARE 2

typedef struct _PYM_CHAT_ENTRY {
    USHORT Id;
    USHORT Group;
    ULONG Reserved;
    ULONG64 Value;
} PYM_CHAT_ENTRY;
static_assert(sizeof(PYM_CHAT_ENTRY) == 16 && offsetof(PYM_CHAT_ENTRY, Value) == 8);

typedef struct _PYM_CHAT_CONFIGURATION {
    ULONG Marker; // 0xFFFFFFFF
    ULONG Reserved1;
    ULONG Version; // 1
    ULONG Reserved2;
    PYM_CHAT_ENTRY Entries[PYM_CHAT_ENTRIES];
} PYM_CHAT_CONFIGURATION, *PPYM_CHAT_CONFIGURATION;
static_assert(sizeof(PYM_CHAT_CONFIGURATION) == 160 && offsetof(PYM_CHAT_CONFIGURATION, Entries) == 16);

// The driver's table, starting with the defaults.
extern PYM_CHAT_CONFIGURATION PymChatConfiguration;

// Each value read replaces its entry's; a "HardwareMinSize" read also sets the AES path's bound.
_IRQL_requires_(PASSIVE_LEVEL) VOID ReadChatConfiguration(_Inout_ PPYM_CHAT_CONFIGURATION Table);
