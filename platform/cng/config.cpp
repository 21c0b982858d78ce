// CNG's provider configuration in the machine's registry: provider registrations, the context
// tables that order each algorithm's providers, and their resolution to images.
//
// Layout, under HKLM\SYSTEM\CurrentControlSet\Control\Cryptography:
//   Providers\<provider>                 Aliases (REG_MULTI_SZ, when it has any)
//     UM | KM                            Image (REG_SZ): the user-mode or kernel-mode image
//       <interface, 8 hex digits>        Functions (REG_MULTI_SZ), Flags (REG_DWORD)
//   Configuration\Local\<context>\<interface, 8 hex digits>\<function>
//                                        Providers (REG_MULTI_SZ): the providers in order
// "Microsoft Primitive Provider" is built in: it counts as registered, serves its algorithms
// in both modes, and heads each of its algorithms' lists of the default context until that
// list is first written.
#include "cng.h"

#include <hyl/registry.h>

#include <winerror.h>
#include <winreg.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

typedef std::vector<std::u16string> NAMES;

const WCHAR ProvidersPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers";
const WCHAR ContextsPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local";
const WCHAR PrimitiveUserImage[] = u"bcryptprimitives.dll";
const WCHAR PrimitiveKernelImage[] = u"cng.sys";

// The cipher suites the "SSL" context starts with.
const PCWSTR SslFunctions[] = {
    u"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    u"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    u"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    u"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    u"TLS_RSA_WITH_AES_256_GCM_SHA384",
    u"TLS_RSA_WITH_AES_128_GCM_SHA256",
};

bool Contains(const NAMES& Names, std::u16string_view Name)
{
    for (const std::u16string& name : Names) {
        if (CngNameEqualsNoCase(name, Name)) {
            return true;
        }
    }
    return false;
}

// A name that becomes one registry key: not empty, and no separator that would reach another key.
bool KeyName(PCWSTR Name)
{
    return Name != nullptr && Name[0] != 0 && std::u16string_view(Name).find(u'\\') == std::u16string_view::npos;
}

std::u16string InterfaceKey(ULONG Interface)
{
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", Interface);
    return std::u16string(text, text + 8);
}

std::u16string Join(std::initializer_list<std::u16string_view> Parts)
{
    std::u16string path;
    for (std::u16string_view part : Parts) {
        if (!path.empty()) {
            path += u'\\';
        }
        path += part;
    }
    return path;
}

NTSTATUS StatusOf(LSTATUS Error)
{
    switch (Error) {
    case ERROR_SUCCESS:
        return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
        return STATUS_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return STATUS_NO_MEMORY;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// A registry key closed at scope end.
struct KEY {
    HKEY Handle = nullptr;
    ~KEY()
    {
        if (Handle != nullptr) {
            RegCloseKey(Handle);
        }
    }
    LSTATUS Open(const std::u16string& Path) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, KEY_READ, &Handle); }
    LSTATUS Create(const std::u16string& Path)
    {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &Handle, nullptr);
    }
};

bool ReadMultiSz(const std::u16string& Path, PCWSTR Value, NAMES* Names)
{
    KEY key;
    DWORD type = 0, size = 0;
    if (key.Open(Path) != ERROR_SUCCESS || RegQueryValueExW(key.Handle, Value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return false;
    }
    std::u16string data(size / sizeof(WCHAR), 0);
    if (RegQueryValueExW(key.Handle, Value, nullptr, &type, (LPBYTE)data.data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    Names->clear();
    for (size_t start = 0; start < data.size() && data[start] != 0;) {
        size_t end = data.find(u'\0', start);
        end = end == std::u16string::npos ? data.size() : end;
        Names->emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

LSTATUS WriteMultiSz(HKEY Key, PCWSTR Value, const NAMES& Names)
{
    std::u16string data;
    for (const std::u16string& name : Names) {
        data += name;
        data += u'\0';
    }
    data += u'\0';
    return RegSetValueExW(Key, Value, 0, REG_MULTI_SZ, (const BYTE*)data.data(), DWORD(data.size() * sizeof(WCHAR)));
}

std::u16string ReadString(const std::u16string& Path, PCWSTR Value)
{
    KEY key;
    DWORD type = 0, size = 0;
    if (key.Open(Path) != ERROR_SUCCESS || RegQueryValueExW(key.Handle, Value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    std::u16string data(size / sizeof(WCHAR), 0);
    if (RegQueryValueExW(key.Handle, Value, nullptr, &type, (LPBYTE)data.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    return std::u16string(data.c_str());
}

// The names of a key's sub-keys; none when the key is absent.
NAMES SubKeys(const std::u16string& Path)
{
    NAMES names;
    KEY key;
    if (key.Open(Path) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = ARRAYSIZE(name);
        if (RegEnumKeyExW(key.Handle, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, length);
    }
}

LSTATUS DeleteTree(const std::u16string& Path)
{
    for (const std::u16string& child : SubKeys(Path)) {
        LSTATUS status = DeleteTree(Join({Path, child}));
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, Path.c_str());
}

// A process outside any machine has no configuration: the primitive provider alone serves it.
bool Configured()
{
    return std::getenv("HYL_ROOT") != nullptr;
}

bool IsPrimitive(std::u16string_view Provider)
{
    return CngNameEqualsNoCase(Provider, MS_PRIMITIVE_PROVIDER);
}

bool PrimitiveServes(ULONG Interface, PCWSTR Function)
{
    const CNG_ALGORITHM* algorithm = CngFindAlgorithm(Function);
    return algorithm != nullptr && algorithm->Interface == Interface;
}

PCWSTR ModeKey(ULONG Mode)
{
    return Mode == CRYPT_UM ? u"UM" : u"KM";
}

std::u16string ContextPath(PCWSTR Context, ULONG Interface, PCWSTR Function)
{
    return Join({ContextsPath, Context != nullptr ? Context : CRYPT_DEFAULT_CONTEXT, InterfaceKey(Interface), Function});
}

// The providers of a function in a context's table, in order.
NAMES ContextProviders(PCWSTR Context, ULONG Interface, PCWSTR Function)
{
    NAMES providers;
    if (ReadMultiSz(ContextPath(Context, Interface, Function), u"Providers", &providers)) {
        return providers;
    }
    bool defaultContext = Context == nullptr || CngNameEqualsNoCase(Context, CRYPT_DEFAULT_CONTEXT);
    if (defaultContext && PrimitiveServes(Interface, Function)) {
        providers.emplace_back(MS_PRIMITIVE_PROVIDER);
    }
    return providers;
}

// Writers of the configuration are administrators (root); everyone may read it.
bool Administrator()
{
    return geteuid() == 0;
}

NTSTATUS CheckContextCall(ULONG Table, PCWSTR Context, ULONG Interface, PCWSTR Function, PCWSTR Provider)
{
    if (Table == CRYPT_DOMAIN) {
        CngTrace("the domain configuration table is not built on this platform");
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Table != CRYPT_LOCAL || Interface == 0 || !KeyName(Function) || !KeyName(Provider) ||
        (Context != nullptr && !KeyName(Context))) {
        return STATUS_INVALID_PARAMETER;
    }
    return Administrator() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS WriteContextProviders(PCWSTR Context, ULONG Interface, PCWSTR Function, const NAMES& Providers)
{
    KEY key;
    LSTATUS status = key.Create(ContextPath(Context, Interface, Function));
    if (status == ERROR_SUCCESS) {
        status = WriteMultiSz(key.Handle, u"Providers", Providers);
    }
    return StatusOf(status);
}

LSTATUS WriteImage(const std::u16string& ProviderPath, PCWSTR Mode, const CRYPT_IMAGE_REG* Image)
{
    std::u16string path = Join({ProviderPath, Mode});
    KEY key;
    LSTATUS status = key.Create(path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::u16string_view image(Image->pszImage);
    status = RegSetValueExW(key.Handle, u"Image", 0, REG_SZ, (const BYTE*)Image->pszImage,
        DWORD((image.size() + 1) * sizeof(WCHAR)));
    for (ULONG i = 0; status == ERROR_SUCCESS && i < Image->cInterfaces; ++i) {
        const CRYPT_INTERFACE_REG* entry = Image->rgpInterfaces[i];
        KEY interfaceKey;
        status = interfaceKey.Create(Join({path, InterfaceKey(entry->dwInterface)}));
        if (status != ERROR_SUCCESS) {
            break;
        }
        NAMES functions(entry->rgpszFunctions, entry->rgpszFunctions + entry->cFunctions);
        status = WriteMultiSz(interfaceKey.Handle, u"Functions", functions);
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExW(interfaceKey.Handle, u"Flags", 0, REG_DWORD, (const BYTE*)&entry->dwFlags,
                sizeof(entry->dwFlags));
        }
    }
    return status;
}

bool ValidImage(const CRYPT_IMAGE_REG* Image)
{
    if (Image == nullptr) {
        return true;
    }
    if (!KeyName(Image->pszImage) || (Image->cInterfaces != 0 && Image->rgpInterfaces == nullptr)) {
        return false;
    }
    for (ULONG i = 0; i < Image->cInterfaces; ++i) {
        const CRYPT_INTERFACE_REG* entry = Image->rgpInterfaces[i];
        if (entry == nullptr || entry->dwInterface == 0 || (entry->cFunctions != 0 && entry->rgpszFunctions == nullptr)) {
            return false;
        }
        for (ULONG f = 0; f < entry->cFunctions; ++f) {
            if (!KeyName(entry->rgpszFunctions[f])) {
                return false;
            }
        }
    }
    return true;
}

// Lays a returned buffer out in two passes: the first (no base) sizes it, the second fills it.
struct PACKER {
    PUCHAR Base;
    SIZE_T Used = 0;

    template <typename T>
    T* Take(SIZE_T Count)
    {
        Used = ALIGN_UP_BY(Used, alignof(T));
        T* at = Base != nullptr ? (T*)(Base + Used) : nullptr;
        Used += sizeof(T) * Count;
        return at;
    }
    PWSTR String(std::u16string_view Text)
    {
        WCHAR* at = Take<WCHAR>(Text.size() + 1);
        if (at != nullptr) {
            RtlCopyMemory(at, Text.data(), Text.size() * sizeof(WCHAR));
            at[Text.size()] = 0;
        }
        return at;
    }
};

// Hands out a buffer laid out by Lay: into the caller's buffer when one is given (and large
// enough), else into a new one for BCryptFreeBuffer. The size is always stored.
template <typename T, typename LAY>
NTSTATUS ReturnBuffer(LAY Lay, ULONG* Size, T** Buffer)
{
    PACKER sizing{nullptr};
    Lay(sizing);
    if (sizing.Used > MAXULONG) {
        return STATUS_NO_MEMORY;
    }
    PUCHAR base = (PUCHAR)*Buffer;
    if (base != nullptr && *Size < sizing.Used) {
        *Size = ULONG(sizing.Used);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (base == nullptr) {
        base = (PUCHAR)std::calloc(1, sizing.Used);
        if (base == nullptr) {
            return STATUS_NO_MEMORY;
        }
    }
    PACKER filling{base};
    Lay(filling);
    *Size = ULONG(sizing.Used);
    *Buffer = (T*)base;
    return STATUS_SUCCESS;
}

// A list of names as a count and an array of strings (CRYPT_PROVIDERS, CRYPT_CONTEXT_FUNCTIONS).
template <typename T>
NTSTATUS ReturnNames(const NAMES& Names, ULONG* Size, T** Buffer)
{
    return ReturnBuffer(
        [&](PACKER& Packer) {
            T* list = Packer.Take<T>(1);
            PWSTR* strings = Packer.Take<PWSTR>(Names.size());
            for (size_t i = 0; i < Names.size(); ++i) {
                PWSTR name = Packer.String(Names[i]);
                if (strings != nullptr) {
                    strings[i] = name;
                }
            }
            if (list != nullptr) {
                *list = {ULONG(Names.size()), strings};
            }
        },
        Size, Buffer);
}

} // namespace

bool CngProviderImage(std::u16string_view Provider, ULONG Mode, ULONG Interface, PCWSTR Function, std::u16string* Image)
{
    if (IsPrimitive(Provider)) {
        *Image = Mode == CRYPT_UM ? PrimitiveUserImage : PrimitiveKernelImage;
        return PrimitiveServes(Interface, Function);
    }
    if (!KeyName(std::u16string(Provider).c_str())) {
        return false;
    }
    std::u16string path = Join({ProvidersPath, Provider, ModeKey(Mode)});
    NAMES functions;
    if (!ReadMultiSz(Join({path, InterfaceKey(Interface)}), u"Functions", &functions) || !Contains(functions, Function)) {
        return false;
    }
    *Image = ReadString(path, u"Image");
    return !Image->empty();
}

// The user-mode provider of a function: the one named, or else the first of the default
// context's list whose user-mode image serves it, under the first interface that has one.
bool CngUserModeProvider(PCWSTR Function, PCWSTR Provider, CNG_PROVIDER_CHOICE* Choice)
{
    if (!Configured() || !KeyName(Function)) {
        return false;
    }
    for (ULONG interface = BCRYPT_CIPHER_INTERFACE; interface <= BCRYPT_KEY_DERIVATION_INTERFACE; ++interface) {
        NAMES candidates = Provider != nullptr ? NAMES{Provider} : ContextProviders(nullptr, interface, Function);
        for (const std::u16string& candidate : candidates) {
            if (CngProviderImage(candidate, CRYPT_UM, interface, Function, &Choice->Image)) {
                Choice->Provider = candidate;
                Choice->Interface = interface;
                Choice->Primitive = IsPrimitive(candidate);
                return true;
            }
        }
    }
    return false;
}

// The providers that offer an algorithm: the primitive provider when it does, then every
// registered provider whose images list it under any interface.
std::vector<std::u16string> CngAlgorithmProviders(PCWSTR Function)
{
    NAMES providers;
    if (CngFindAlgorithm(Function) != nullptr) {
        providers.emplace_back(MS_PRIMITIVE_PROVIDER);
    }
    if (!Configured()) {
        return providers;
    }
    for (const std::u16string& provider : SubKeys(ProvidersPath)) {
        bool offers = false;
        for (PCWSTR mode : {u"UM", u"KM"}) {
            std::u16string modePath = Join({ProvidersPath, provider, mode});
            for (const std::u16string& interfaceKey : SubKeys(modePath)) {
                NAMES functions;
                offers = offers || (ReadMultiSz(Join({modePath, interfaceKey}), u"Functions", &functions) &&
                                       Contains(functions, Function));
            }
        }
        if (offers) {
            providers.push_back(provider);
        }
    }
    return providers;
}

// BCryptRegisterProvider: writes a provider's images and their interfaces; an existing
// registration is replaced only with CRYPT_OVERWRITE. Administrators only.
HYL_PLATFORM_API NTSTATUS BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags, PCRYPT_PROVIDER_REG pReg)
{
    if (!KeyName(pszProvider) || pReg == nullptr || (dwFlags & ~CRYPT_OVERWRITE) != 0 ||
        (pReg->cAliases != 0 && pReg->rgpszAliases == nullptr) || !ValidImage(pReg->pUM) || !ValidImage(pReg->pKM)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < pReg->cAliases; ++i) {
        if (!KeyName(pReg->rgpszAliases[i])) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (!Administrator()) {
        return STATUS_ACCESS_DENIED;
    }
    if (IsPrimitive(pszProvider)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    std::u16string path = Join({ProvidersPath, pszProvider});
    // One transaction: a failure leaves the registration before it, other writers see it whole.
    return hyl::RegistryTransaction([&]() -> NTSTATUS {
        KEY existing;
        if (existing.Open(path) == ERROR_SUCCESS) {
            if ((dwFlags & CRYPT_OVERWRITE) == 0) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            LSTATUS status = DeleteTree(path);
            if (status != ERROR_SUCCESS) {
                return StatusOf(status);
            }
        }
        KEY key;
        LSTATUS status = key.Create(path);
        if (status == ERROR_SUCCESS && pReg->cAliases != 0) {
            status = WriteMultiSz(key.Handle, u"Aliases",
                NAMES(pReg->rgpszAliases, pReg->rgpszAliases + pReg->cAliases));
        }
        if (status == ERROR_SUCCESS && pReg->pUM != nullptr) {
            status = WriteImage(path, u"UM", pReg->pUM);
        }
        if (status == ERROR_SUCCESS && pReg->pKM != nullptr) {
            status = WriteImage(path, u"KM", pReg->pKM);
        }
        return StatusOf(status);
    });
}

// BCryptUnregisterProvider: removes a registration; its context entries stay.
HYL_PLATFORM_API NTSTATUS BCryptUnregisterProvider(LPCWSTR pszProvider)
{
    if (!KeyName(pszProvider)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Administrator()) {
        return STATUS_ACCESS_DENIED;
    }
    if (IsPrimitive(pszProvider)) {
        return STATUS_ACCESS_DENIED;
    }
    return hyl::RegistryTransaction([&] { return StatusOf(DeleteTree(Join({ProvidersPath, pszProvider}))); });
}

// BCryptEnumRegisteredProviders: the primitive provider, then every registration.
HYL_PLATFORM_API NTSTATUS BCryptEnumRegisteredProviders(ULONG* pcbBuffer, PCRYPT_PROVIDERS* ppBuffer)
{
    if (pcbBuffer == nullptr || ppBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NAMES providers{MS_PRIMITIVE_PROVIDER};
    for (std::u16string& provider : SubKeys(ProvidersPath)) {
        providers.push_back(std::move(provider));
    }
    return ReturnNames(providers, pcbBuffer, ppBuffer);
}

// BCryptAddContextFunctionProvider: puts a provider at the top, the bottom or a given place of
// a function's list; one already listed moves there. Administrators only.
HYL_PLATFORM_API NTSTATUS BCryptAddContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext, ULONG dwInterface,
    LPCWSTR pszFunction, LPCWSTR pszProvider, ULONG dwPosition)
{
    NTSTATUS status = CheckContextCall(dwTable, pszContext, dwInterface, pszFunction, pszProvider);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The list is read and written in one transaction, so no writer beside it loses its entry.
    return hyl::RegistryTransaction([&] {
        NAMES providers = ContextProviders(pszContext, dwInterface, pszFunction);
        std::erase_if(providers, [&](const std::u16string& name) { return CngNameEqualsNoCase(name, pszProvider); });
        size_t place =
            dwPosition == CRYPT_PRIORITY_BOTTOM ? providers.size() : std::min<size_t>(dwPosition, providers.size());
        providers.insert(providers.begin() + place, pszProvider);
        return WriteContextProviders(pszContext, dwInterface, pszFunction, providers);
    });
}

// BCryptRemoveContextFunctionProvider: takes a provider off a function's list; one not listed
// gives STATUS_NOT_FOUND. Administrators only.
HYL_PLATFORM_API NTSTATUS BCryptRemoveContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext, ULONG dwInterface,
    LPCWSTR pszFunction, LPCWSTR pszProvider)
{
    NTSTATUS status = CheckContextCall(dwTable, pszContext, dwInterface, pszFunction, pszProvider);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return hyl::RegistryTransaction([&] {
        NAMES providers = ContextProviders(pszContext, dwInterface, pszFunction);
        if (std::erase_if(providers, [&](const std::u16string& name) { return CngNameEqualsNoCase(name, pszProvider); })
            == 0) {
            return STATUS_NOT_FOUND;
        }
        return WriteContextProviders(pszContext, dwInterface, pszFunction, providers);
    });
}

// BCryptEnumContextFunctions: the functions of a context under one interface; "SSL" holds its
// cipher suites under the Schannel interface, the default context the algorithms it orders.
HYL_PLATFORM_API NTSTATUS BCryptEnumContextFunctions(ULONG dwTable, LPCWSTR pszContext, ULONG dwInterface,
    ULONG* pcbBuffer, PCRYPT_CONTEXT_FUNCTIONS* ppBuffer)
{
    if (dwTable == CRYPT_DOMAIN) {
        CngTrace("the domain configuration table is not built on this platform");
        return STATUS_NOT_IMPLEMENTED;
    }
    if (dwTable != CRYPT_LOCAL || !KeyName(pszContext) || pcbBuffer == nullptr || ppBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NAMES functions;
    if (CngNameEqualsNoCase(pszContext, u"SSL") && dwInterface == NCRYPT_SCHANNEL_INTERFACE) {
        functions.assign(std::begin(SslFunctions), std::end(SslFunctions));
    } else if (CngNameEqualsNoCase(pszContext, CRYPT_DEFAULT_CONTEXT)) {
        for (ULONG i = 0; const CNG_ALGORITHM* algorithm = CngAlgorithmAt(i); ++i) {
            if (algorithm->Interface == dwInterface && CngFindAlgorithm(algorithm->Name) == algorithm) {
                functions.emplace_back(algorithm->Name);
            }
        }
        for (std::u16string& function : SubKeys(Join({ContextsPath, pszContext, InterfaceKey(dwInterface)}))) {
            if (!Contains(functions, function)) {
                functions.push_back(std::move(function));
            }
        }
    }
    if (functions.empty()) {
        return STATUS_NOT_FOUND;
    }
    return ReturnNames(functions, pcbBuffer, ppBuffer);
}

// BCryptResolveProviders: the providers of a function in a context's order that have an image
// of the mode asked for it; the first only, or all with CRYPT_ALL_PROVIDERS.
HYL_PLATFORM_API NTSTATUS BCryptResolveProviders(LPCWSTR pszContext, ULONG dwInterface, LPCWSTR pszFunction,
    LPCWSTR pszProvider, ULONG dwMode, ULONG dwFlags, ULONG* pcbBuffer, PCRYPT_PROVIDER_REFS* ppBuffer)
{
    if (dwInterface == 0 || pszFunction == nullptr) {
        CngTrace("%s: resolving every interface or function is not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    if ((pszContext != nullptr && !KeyName(pszContext)) || !KeyName(pszFunction) ||
        (dwMode != CRYPT_UM && dwMode != CRYPT_KM) || (dwFlags & ~CRYPT_ALL_PROVIDERS) != 0 || pcbBuffer == nullptr ||
        ppBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    struct FOUND {
        std::u16string Provider, Image;
    };
    std::vector<FOUND> found;
    for (const std::u16string& provider : ContextProviders(pszContext, dwInterface, pszFunction)) {
        std::u16string image;
        if ((pszProvider == nullptr || CngNameEqualsNoCase(provider, pszProvider)) &&
            CngProviderImage(provider, dwMode, dwInterface, pszFunction, &image)) {
            found.push_back({provider, image});
            if ((dwFlags & CRYPT_ALL_PROVIDERS) == 0) {
                break;
            }
        }
    }
    if (found.empty()) {
        return STATUS_NOT_FOUND;
    }
    return ReturnBuffer(
        [&](PACKER& Packer) {
            CRYPT_PROVIDER_REFS* refs = Packer.Take<CRYPT_PROVIDER_REFS>(1);
            PCRYPT_PROVIDER_REF* list = Packer.Take<PCRYPT_PROVIDER_REF>(found.size());
            if (refs != nullptr) {
                *refs = {ULONG(found.size()), list};
            }
            for (size_t i = 0; i < found.size(); ++i) {
                CRYPT_PROVIDER_REF* ref = Packer.Take<CRYPT_PROVIDER_REF>(1);
                CRYPT_IMAGE_REF* image = Packer.Take<CRYPT_IMAGE_REF>(1);
                PWSTR function = Packer.String(pszFunction);
                PWSTR provider = Packer.String(found[i].Provider);
                PWSTR imageName = Packer.String(found[i].Image);
                if (ref != nullptr) {
                    *image = {imageName, 0};
                    *ref = {dwInterface, function, provider, 0, nullptr, dwMode == CRYPT_UM ? image : nullptr,
                        dwMode == CRYPT_KM ? image : nullptr};
                    list[i] = ref;
                }
            }
        },
        pcbBuffer, ppBuffer);
}
