// The management services' client interfaces: a locator that connects to a namespace, WQL
// queries over its classes, and the objects they return. The machine serves ROOT\CIMV2 with
// Win32_PnPEntity (DeviceID, Status), from the kernel's Plug and Play devices, and
// Win32_QuickFixEngineering (HotFixID, Status), from the machine's list of installed updates.
#pragma once

#include <oleauto.h>

DEFINE_GUID(CLSID_WbemLocator, 0x3C1D0E84, 0x52B6, 0x4A07, 0x9F, 0x3E, 0x61, 0x2D, 0x8A, 0x45, 0xB0, 0x17);
DEFINE_GUID(IID_IWbemLocator, 0x7E5A9C21, 0x0D48, 0x4F3B, 0xA6, 0x12, 0x95, 0xC8, 0x3B, 0x70, 0x4E, 0xD1);
DEFINE_GUID(IID_IWbemServices, 0x19B4F6D3, 0x8E2A, 0x4C55, 0xB1, 0x07, 0x4A, 0xE9, 0x26, 0x5D, 0x83, 0x6C);
DEFINE_GUID(IID_IEnumWbemClassObject, 0xA2D75E18, 0x3F91, 0x46C0, 0x8B, 0x5A, 0x0C, 0x63, 0xF4, 0x1E, 0x97, 0x2B);
DEFINE_GUID(IID_IWbemClassObject, 0x5F08B3CA, 0x61E7, 0x4D92, 0x94, 0x2E, 0xD7, 0x18, 0x5B, 0xA0, 0x3C, 0x64);

typedef LONG CIMTYPE;
#define CIM_STRING 8

#define WBEM_INFINITE 0xFFFFFFFF
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20

#define WBEM_S_NO_ERROR ((HRESULT)0L)
#define WBEM_S_FALSE ((HRESULT)1L)
#define WBEM_E_FAILED ((HRESULT)0x80041001L)
#define WBEM_E_NOT_FOUND ((HRESULT)0x80041002L)
#define WBEM_E_PROVIDER_FAILURE ((HRESULT)0x80041004L)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008L)
#define WBEM_E_INVALID_NAMESPACE ((HRESULT)0x8004100EL)
#define WBEM_E_INVALID_QUERY ((HRESULT)0x80041017L)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)
#define WBEM_E_LOCAL_CREDENTIALS ((HRESULT)0x80041064L)

struct IWbemContext;

struct IWbemClassObject : IUnknown {
    // A property's value: VT_BSTR, or VT_NULL when it has none; WBEM_E_NOT_FOUND for a name
    // the class does not have.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
        LONG* plFlavor) = 0;
};

struct IEnumWbemClassObject : IUnknown {
    // Up to uCount objects, in order; WBEM_S_FALSE when fewer than asked were left.
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
        ULONG* puReturned) = 0;
};

struct IWbemServices : IUnknown {
    // "SELECT * FROM Class" or "SELECT * FROM Class WHERE Property = "value"" (keywords, names
    // and values compared case-insensitively) in the language "WQL"; the objects are taken when
    // the query runs. Other queries: WBEM_E_INVALID_QUERY.
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
        IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
};

struct IWbemLocator : IUnknown {
    // The local namespace ROOT\CIMV2 (any case); credentials are refused for the local machine.
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
        const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority,
        IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;
};
