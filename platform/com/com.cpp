// COM's apartments and process security as a client sees them, automation strings and
// variants, and creation of the one in-process class the machine has, the management locator.
#include <oleauto.h>
#include <wbemcli.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comp.h"

namespace {

// The calling thread's apartment: how many CoInitializeEx calls it holds, and of which kind.
struct Apartment {
    // Zero means the thread is outside COM, and Kind has no meaning then.
    ULONG Count;
    DWORD Kind;
};
thread_local Apartment ThreadApartment;

// Threads of the process inside an apartment, and whether security was set while COM was up.
std::mutex ProcessLock;
// This counts threads, not calls: a thread holding three CoInitializeEx calls adds one, at its
// first call, and is taken off at its last CoUninitialize.
ULONG ThreadsInside;
bool SecuritySet;

} // namespace

void ComTrace(const char* Function, const char* What)
{
    std::fprintf(stderr, "hyl: %s: %s\n", Function, What);
}

HYL_PLATFORM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    // The multithreaded kind is the value zero, so a call passes with that or with the
    // apartment-threaded bit alone; a further flag is refused.
    if (pvReserved != nullptr || (dwCoInit & ~(DWORD)COINIT_APARTMENTTHREADED) != 0) {
        return E_INVALIDARG;
    }
    Apartment& apartment = ThreadApartment;
    if (apartment.Count != 0) {
        // A refused call is not counted, so it must not be paired with a CoUninitialize, while the
        // S_FALSE below is counted and must be.
        if (apartment.Kind != dwCoInit) {
            return RPC_E_CHANGED_MODE;
        }
        apartment.Count++;
        return S_FALSE;
    }
    apartment = {1, dwCoInit};
    std::lock_guard lock(ProcessLock);
    ThreadsInside++;
    return S_OK;
}

HYL_PLATFORM_API void CoUninitialize(void)
{
    Apartment& apartment = ThreadApartment;
    // The test for zero comes first, so an unmatched call is ignored and the unsigned count cannot
    // wrap.
    if (apartment.Count == 0 || --apartment.Count != 0) {
        return;
    }
    std::lock_guard lock(ProcessLock);
    // The last thread out forgets the security setting, so the next start of COM can set it anew.
    if (--ThreadsInside == 0) {
        SecuritySet = false;
    }
}

HYL_PLATFORM_API HRESULT CoInitializeSecurity(PVOID pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
    void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities, void* pReserved3)
{
    if (ThreadApartment.Count == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) {
        return E_INVALIDARG;
    }
    if (pSecDesc != nullptr || cAuthSvc != -1 || asAuthSvc != nullptr || pAuthList != nullptr
        || dwCapabilities != EOAC_NONE) {
        ComTrace(__func__, "only the default security settings are built");
        return E_NOTIMPL;
    }
    std::lock_guard lock(ProcessLock);
    if (SecuritySet) {
        return RPC_E_TOO_LATE;
    }
    SecuritySet = true;
    return S_OK;
}

HYL_PLATFORM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
    LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (ThreadApartment.Count == 0) {
        return CO_E_NOTINITIALIZED;
    }
    // The context is tested as a bit, so a combination that includes the in-process server is
    // accepted too.
    if (rclsid != CLSID_WbemLocator || (dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    IUnknown* locator = ComNewLocator();
    // The new locator holds one reference. On success QueryInterface makes it two and Release
    // leaves the caller's one; on failure Release takes it to zero and destroys the object.
    HRESULT result = locator->QueryInterface(riid, ppv);
    locator->Release();
    return result;
}

HYL_PLATFORM_API HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
    OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
    DWORD dwCapabilities)
{
    // The locator and the services are plain in-process objects with no proxy behind them, so the
    // settings are accepted and change nothing.
    if (pProxy == nullptr) {
        return E_INVALIDARG;
    }
    return S_OK;
}

// A BSTR is preceded by its length in bytes, and ends with a terminator that is not counted.
HYL_PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Keeps the whole block within 0x7FFFFFFF bytes: the longest text, 1073741820 characters of
    // two bytes, takes 4 + 1073741821 * 2 = 2147483646.
    if (ui > (0x7FFFFFFFu - sizeof(UINT32)) / sizeof(OLECHAR) - 1) {
        return nullptr;
    }
    auto* block = static_cast<UINT32*>(std::malloc(sizeof(UINT32) + (ui + 1) * sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    // The caller gets a pointer just past this length, which is why SysFreeString and SysStringLen
    // step back one UINT32.
    block[0] = ui * sizeof(OLECHAR);
    auto* text = reinterpret_cast<BSTR>(block + 1);
    if (strIn != nullptr) {
        std::memcpy(text, strIn, ui * sizeof(OLECHAR));
    } else {
        std::memset(text, 0, ui * sizeof(OLECHAR));
    }
    text[ui] = 0;
    return text;
}

HYL_PLATFORM_API BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr) {
        return nullptr;
    }
    UINT length = 0;
    while (psz[length] != 0) {
        length++;
    }
    return SysAllocStringLen(psz, length);
}

HYL_PLATFORM_API void SysFreeString(BSTR bstrString)
{
    if (bstrString != nullptr) {
        std::free(reinterpret_cast<UINT32*>(bstrString) - 1);
    }
}

HYL_PLATFORM_API UINT SysStringLen(BSTR pbstr)
{
    // The stored length decides, not the first zero, so a zero inside the text is counted like
    // other characters.
    return pbstr == nullptr ? 0 : reinterpret_cast<UINT32*>(pbstr)[-1] / sizeof(OLECHAR);
}

HYL_PLATFORM_API void VariantInit(VARIANT* pvarg)
{
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HYL_PLATFORM_API HRESULT VariantClear(VARIANT* pvarg)
{
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    // The variant owns its string. The reset to VT_EMPTY below drops the freed pointer, so
    // clearing twice does no harm.
    if (pvarg->vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
    }
    VariantInit(pvarg);
    return S_OK;
}
