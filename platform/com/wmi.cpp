// The management services of the machine: the locator, the ROOT\CIMV2 namespace, WQL queries of
// the form SELECT * FROM Class [WHERE Property = "value"], and the objects of two classes:
// Win32_PnPEntity from the Plug and Play devices the kernel host lists, and
// Win32_QuickFixEngineering from the machine folder's hotfixes.txt (one update identifier a line).
#include <wbemcli.h>

#include <hyl/kernel_socket.h>
#include <hyl/machine.h>
#include <hyl/unicode.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "comp.h"

namespace {

// One property of an object: no value reads as VT_NULL.
struct Property {
    std::u16string Name;
    // An empty text is still a value and reads as an empty string, not as VT_NULL.
    std::optional<std::u16string> Value;
};
using Instance = std::vector<Property>;

// Folds only the letters A to Z, by adding 32 ('K', 75, becomes 'k', 107); other characters must
// be equal, so the result does not depend on a locale.
bool EqualsIgnoringCase(std::u16string_view A, std::u16string_view B)
{
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); i++) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c + 32) : c; };
        if (lower(A[i]) != lower(B[i])) {
            return false;
        }
    }
    return true;
}

// The reference count and QueryInterface every object of the stand-in shares.
template <typename INTERFACE>
class ComObject : public INTERFACE {
public:
    // Only a reference to the identifier is kept, so it has to outlive the object; the derived
    // classes pass the global constants.
    explicit ComObject(const IID& Iid) : Iid(Iid) {}
    // Virtual because Release deletes through this base, and the derived object's strings and
    // vectors must be destroyed with it.
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        // An object answers only to IUnknown and its one interface; for others the caller's
        // pointer becomes null.
        if (riid != IID_IUnknown && riid != Iid) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *ppvObject = static_cast<INTERFACE*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++References; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result of this one atomic step decides: reading the counter again could let two
        // threads both see zero, or touch an object that is already deleted.
        ULONG left = --References;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    const IID& Iid;
    // Starts at one for whoever creates the object, so a pointer fresh from new is handed out
    // without AddRef.
    std::atomic<ULONG> References{1};
};

// Holds its own copy of the properties, so it stays usable after the enumerator and the services
// are released.
class ClassObject : public ComObject<IWbemClassObject> {
public:
    explicit ClassObject(Instance Properties) : ComObject(IID_IWbemClassObject), Properties(std::move(Properties)) {}

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override
    {
        if (wszName == nullptr || lFlags != 0) {
            return WBEM_E_INVALID_PARAMETER;
        }
        for (const Property& property : Properties) {
            if (!EqualsIgnoringCase(property.Name, wszName)) {
                continue;
            }
            // The value, type and flavour are each optional, so a caller can pass null for all
            // three just to ask whether the property exists.
            if (pVal != nullptr) {
                // Overwrites without freeing, so a caller that reuses a variant has to clear it
                // first.
                VariantInit(pVal);
                if (property.Value) {
                    pVal->bstrVal = SysAllocStringLen(property.Value->data(), (UINT)property.Value->size());
                    if (pVal->bstrVal == nullptr) {
                        return E_OUTOFMEMORY;
                    }
                    // Set only after the allocation worked, so on E_OUTOFMEMORY the variant is
                    // still empty and can be cleared.
                    pVal->vt = VT_BSTR;
                } else {
                    pVal->vt = VT_NULL;
                }
            }
            if (pType != nullptr) {
                *pType = CIM_STRING;
            }
            if (plFlavor != nullptr) {
                *plFlavor = 0;
            }
            return WBEM_S_NO_ERROR;
        }
        return WBEM_E_NOT_FOUND;
    }

private:
    Instance Properties;
};

// Hands out a result that was complete when the query ran, in one forward pass; later changes to
// the devices or the list do not show.
class Enumerator : public ComObject<IEnumWbemClassObject> {
public:
    explicit Enumerator(std::vector<Instance> Objects) : ComObject(IID_IEnumWbemClassObject), Objects(std::move(Objects)) {}

    HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override
    {
        if (apObjects == nullptr || puReturned == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        // Keeps the cursor consistent when threads share the enumerator, so that no object is
        // handed out twice or skipped.
        std::lock_guard lock(Lock);
        ULONG returned = 0;
        while (returned < uCount && Cursor < Objects.size()) {
            // Each object carries one reference, which the caller has to release.
            apObjects[returned++] = new ClassObject(Objects[Cursor++]);
        }
        *puReturned = returned;
        // With three objects and a count of two, the first call returns two and WBEM_S_NO_ERROR,
        // the second one and WBEM_S_FALSE, the third none and WBEM_S_FALSE. The timeout has no
        // effect, as nothing is left to wait for.
        return returned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::mutex Lock;
    std::vector<Instance> Objects;
    size_t Cursor = 0;
};

// The words of a query: names, "*", "=" and quoted texts (their quotes kept to tell them apart).
bool Tokens(const std::u16string& Query, std::vector<std::u16string>* Words)
{
    // The words are split by character, so blanks around "=" are optional: HotFixID='a' gives the
    // three words HotFixID, = and 'a'.
    size_t at = 0;
    while (at < Query.size()) {
        char16_t c = Query[at];
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            at++;
        } else if (c == u'*' || c == u'=') {
            Words->push_back(std::u16string(1, c));
            at++;
        } else if (c == u'"' || c == u'\'') {
            // Only the same kind of quote closes the text, so the other kind may stand inside it.
            // There is no escape, and a quote left open fails the whole query.
            size_t end = Query.find(c, at + 1);
            if (end == std::u16string::npos) {
                return false;
            }
            Words->push_back(Query.substr(at, end - at + 1));
            at = end + 1;
        } else {
            size_t end = at;
            // Goes on until the character at end is itself a separator. The first one is known not
            // to be, so a word has at least one character and the outer loop always advances.
            while (end < Query.size() && Query.find_first_of(u" \t\r\n*='\"", end) != end) {
                end++;
            }
            Words->push_back(Query.substr(at, end - at));
            at = end;
        }
    }
    return true;
}

struct Query {
    std::u16string Class;
    std::u16string Property; // empty without WHERE
    std::u16string Value;
};

// Accepts exactly four words, or eight with a condition. Class may already be filled when it
// returns false, so the result counts only after true.
bool ParseQuery(const std::u16string& Text, Query* Parsed)
{
    std::vector<std::u16string> words;
    if (!Tokens(Text, &words) || words.size() < 4 || !EqualsIgnoringCase(words[0], u"SELECT") || words[1] != u"*"
        || !EqualsIgnoringCase(words[2], u"FROM")) {
        return false;
    }
    Parsed->Class = words[3];
    if (words.size() == 4) {
        return true;
    }
    // In SELECT * FROM C WHERE P = "v" the words 4 to 7 are WHERE, P, = and "v". The kept quotes
    // show here that the last word is a quoted text and not a name.
    if (words.size() != 8 || !EqualsIgnoringCase(words[4], u"WHERE") || words[6] != u"=" || words[7].size() < 2
        || (words[7][0] != u'"' && words[7][0] != u'\'')) {
        return false;
    }
    // A word is never empty, so a query with WHERE cannot be mistaken for one without.
    Parsed->Property = words[5];
    // Drops the two quotes: "KB1" with its quotes has five characters, and the three from position
    // 1 remain.
    Parsed->Value = words[7].substr(1, words[7].size() - 2);
    return true;
}

// The devices the kernel host lists, with the properties in the class's order; false when no
// host serves the machine.
bool PnpEntities(std::vector<Instance>* Objects)
{
    // One status call to the kernel host returns text, of which only the lines starting with "pnp
    // " matter here.
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockStatus;
    HYL_KSOCK_REPLY reply;
    auto text = std::make_unique<char[]>(HYL_KSOCK_MAX_MESSAGE);
    if (!NT_SUCCESS(HylKernelSocketCall(&request, &reply, text.get(), HYL_KSOCK_MAX_MESSAGE))) {
        return false;
    }
    std::istringstream lines(text.get());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("pnp ", 0) != 0) {
            continue;
        }
        // In "pnp ABC OK" the blank is at 7, so the identifier is the three characters from 4 and
        // the status starts at 8. The status runs to the end of the line and may hold blanks
        // itself.
        size_t blank = line.find(' ', 4);
        std::string id = line.substr(4, blank == std::string::npos ? std::string::npos : blank - 4);
        std::optional<std::u16string> status;
        // A line with nothing after the identifier gives a device whose Status has no value.
        if (blank != std::string::npos && blank + 1 < line.size()) {
            status = hyl::Utf8ToUtf16(line.substr(blank + 1));
        }
        Objects->push_back({{u"DeviceID", hyl::Utf8ToUtf16(id)}, {u"Status", status}});
    }
    return true;
}

// The machine's installed updates, with the properties in the class's order; none when it keeps
// no list.
void QuickFixes(std::vector<Instance>* Objects)
{
    // When the file cannot be opened the first read fails, and the list stays empty without an
    // error.
    std::ifstream list(hyl::MachinePath("hotfixes.txt"));
    std::string line;
    while (std::getline(list, line)) {
        // Trims both ends, including the carriage return of Windows line endings, and skips blank
        // lines. For "  KB2919355 " first is 2 and last is 10, which leaves nine characters.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            continue;
        }
        size_t last = line.find_last_not_of(" \t\r");
        Objects->push_back({{u"HotFixID", hyl::Utf8ToUtf16(line.substr(first, last - first + 1))}, {u"Status", {}}});
    }
}

// A class the machine serves: its properties and where its objects come from.
struct WmiClass {
    const char16_t* Name;
    // The order must be that of the properties in each object, because Select finds the position
    // here and reads the object at the same position.
    std::vector<std::u16string> Properties;
    // Appends the class's objects to the vector; a failure it returns becomes the result of
    // ExecQuery.
    HRESULT (*Objects)(std::vector<Instance>* Objects);
};

HRESULT PnpObjects(std::vector<Instance>* Objects)
{
    if (!PnpEntities(Objects)) {
        ComTrace("ExecQuery", "the Plug and Play provider is unreachable: no kernel host serves the machine");
        return WBEM_E_PROVIDER_FAILURE;
    }
    return WBEM_S_NO_ERROR;
}

// Cannot fail: a machine without a list has no updates, whereas a machine without a host is an
// error for the devices.
HRESULT QuickFixObjects(std::vector<Instance>* Objects)
{
    QuickFixes(Objects);
    return WBEM_S_NO_ERROR;
}

const WmiClass* FindClass(const std::u16string& Name)
{
    // Static, so the pointer returned stays valid after the call. A new class needs a row here and
    // a function that fills in its objects.
    static const WmiClass classes[] = {
        {u"Win32_PnPEntity", {u"DeviceID", u"Status"}, PnpObjects},
        {u"Win32_QuickFixEngineering", {u"HotFixID", u"Status"}, QuickFixObjects},
    };
    for (const WmiClass& wmiClass : classes) {
        if (EqualsIgnoringCase(wmiClass.Name, Name)) {
            return &wmiClass;
        }
    }
    return nullptr;
}

// The objects the query selects.
HRESULT Select(const Query& Parsed, std::vector<Instance>* Selected)
{
    const WmiClass* wmiClass = FindClass(Parsed.Class);
    if (wmiClass == nullptr) {
        ComTrace("ExecQuery", "a class the machine does not serve");
        return WBEM_E_INVALID_QUERY;
    }
    // The number of properties stands for "no condition", as no property has that position.
    size_t condition = wmiClass->Properties.size();
    if (!Parsed.Property.empty()) {
        for (condition = 0; condition < wmiClass->Properties.size(); condition++) {
            if (EqualsIgnoringCase(wmiClass->Properties[condition], Parsed.Property)) {
                break;
            }
        }
        // Class and property are both checked before objects are fetched, so a bad query is
        // refused without a call to the kernel host.
        if (condition == wmiClass->Properties.size()) {
            ComTrace("ExecQuery", "a condition on a property the class does not have");
            return WBEM_E_INVALID_QUERY;
        }
    }
    std::vector<Instance> objects;
    HRESULT result = wmiClass->Objects(&objects);
    if (FAILED(result)) {
        return result;
    }
    for (Instance& object : objects) {
        // Null without a condition, or when an object has fewer properties than its class names.
        const std::optional<std::u16string>* value = condition < object.size() ? &object[condition].Value : nullptr;
        // A property without a value matches no condition, not even one with an empty text. Values
        // are compared whole and without regard to the case of A to Z.
        if (Parsed.Property.empty() || (value != nullptr && *value && EqualsIgnoringCase(**value, Parsed.Value))) {
            Selected->push_back(std::move(object));
        }
    }
    return WBEM_S_NO_ERROR;
}

// Keeps no state between queries: each call builds its own result and gives it to a new
// enumerator.
class Services : public ComObject<IWbemServices> {
public:
    Services() : ComObject(IID_IWbemServices) {}

    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
        IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override
    {
        // The two flags are accepted but change nothing, since the enumerator runs forward only
        // anyway and the query is finished before this returns.
        if (strQueryLanguage == nullptr || strQuery == nullptr || ppEnum == nullptr
            || (lFlags & ~(WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY)) != 0 || pCtx != nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppEnum = nullptr;
        // Reads the string up to its first zero and compares without regard to case, so "wql"
        // passes too.
        if (!EqualsIgnoringCase(strQueryLanguage, u"WQL")) {
            return WBEM_E_INVALID_QUERY_TYPE;
        }
        Query query;
        if (!ParseQuery(strQuery, &query)) {
            ComTrace(__func__, "only SELECT * FROM Class [WHERE Property = \"value\"] is built");
            return WBEM_E_INVALID_QUERY;
        }
        std::vector<Instance> objects;
        // The objects are fetched here and not in Next, so an unreachable provider shows as a
        // failure of ExecQuery, with the caller's enumerator left null.
        HRESULT result = Select(query, &objects);
        if (FAILED(result)) {
            return result;
        }
        *ppEnum = new Enumerator(std::move(objects));
        return WBEM_S_NO_ERROR;
    }
};

class Locator : public ComObject<IWbemLocator> {
public:
    Locator() : ComObject(IID_IWbemLocator) {}

    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
        const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority, IWbemContext* pCtx,
        IWbemServices** ppNamespace) override
    {
        if (ppNamespace == nullptr || strNetworkResource == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppNamespace = nullptr;
        // Only null means the current user: even an empty string counts as credentials and is
        // refused.
        if (strUser != nullptr || strPassword != nullptr || strAuthority != nullptr) {
            return WBEM_E_LOCAL_CREDENTIALS;
        }
        // The whole path is compared, so a path with a server in front of the namespace does not
        // match.
        if (!EqualsIgnoringCase(strNetworkResource, u"ROOT\\CIMV2")) {
            ComTrace(__func__, "only the namespace ROOT\\CIMV2 is served");
            return WBEM_E_INVALID_NAMESPACE;
        }
        *ppNamespace = new Services();
        return WBEM_S_NO_ERROR;
    }
};

} // namespace

// Locator is private to its source, so CoCreateInstance gets one only through this function and
// reaches IWbemLocator through QueryInterface.
IUnknown* ComNewLocator()
{
    return new Locator();
}
