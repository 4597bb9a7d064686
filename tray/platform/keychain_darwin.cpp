// The login keychain through the Security framework: generic-password items found by their
// service attribute.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "tray/platform/keychain.h"

namespace veltrune::tray {
namespace {

// Releases a Core Foundation object on every way out.
template <class T>
struct CF {
  // Owned reference: the constructor takes it over without a retain, so pass in only references
  // from Create or Copy calls, not ones borrowed from a container.
  T ref = nullptr;
  explicit CF(T r = nullptr) : ref(r) {}
  ~CF() {
    if (ref) CFRelease(ref);
  }
  // A copy would release the same reference a second time.
  CF(const CF&) = delete;
  CF& operator=(const CF&) = delete;
};

// The returned string belongs to the caller, so it goes straight into a CF holder.
CFStringRef cfString(const QString& s) { return s.toCFString(); }

// The base query of a service: class generic password and the service attribute.
CFMutableDictionaryRef query(const QString& service) {
  // The type callbacks make the dictionary retain its values, so svc may release its string on
  // return. The caller owns the dictionary.
  CFMutableDictionaryRef q = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  CF<CFStringRef> svc(cfString(service));
  CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q, kSecAttrService, svc.ref);
  return q;
}

}  // namespace

std::optional<Credential> keychainLoad(const QString& service) {
  CF<CFMutableDictionaryRef> q(query(service));
  CFDictionarySetValue(q.ref, kSecReturnAttributes, kCFBooleanTrue);
  CFDictionarySetValue(q.ref, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(q.ref, kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  // Success hands over a reference that owned must release, including on the early returns below.
  if (SecItemCopyMatching(q.ref, &result) != errSecSuccess || !result) return std::nullopt;
  CF<CFTypeRef> owned(result);
  // Asking for both attributes and data makes the result a dictionary; the values read from it are
  // borrowed and last only as long as owned.
  if (CFGetTypeID(result) != CFDictionaryGetTypeID()) return std::nullopt;
  auto dict = static_cast<CFDictionaryRef>(result);
  auto data = static_cast<CFDataRef>(CFDictionaryGetValue(dict, kSecValueData));
  if (!data || CFGetTypeID(data) != CFDataGetTypeID()) return std::nullopt;
  // Gives null when the bytes are not valid UTF-8, and the item then counts as not found.
  CF<CFStringRef> text(CFStringCreateWithBytes(
      nullptr, CFDataGetBytePtr(data), CFDataGetLength(data), kCFStringEncodingUTF8, false));
  if (!text.ref) return std::nullopt;
  Credential c;
  c.password = QString::fromCFString(text.ref);
  auto account = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, kSecAttrAccount));
  if (account && CFGetTypeID(account) == CFStringGetTypeID())
    c.user = QString::fromCFString(static_cast<CFStringRef>(account));
  return c;
}

void keychainAdd(const QString& service, const QString& account, const QString& label,
                 const QString& password) {
  CF<CFMutableDictionaryRef> q(query(service));
  CF<CFStringRef> acct(cfString(account));
  CF<CFStringRef> name(cfString(label));
  QByteArray secret = password.toUtf8();
  CF<CFDataRef> data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.constData()), secret.size()));
  // CFDataCreate has copied the bytes, so this buffer can be zeroed before the add.
  secret.fill('\0');
  CFDictionarySetValue(q.ref, kSecAttrAccount, acct.ref);
  CFDictionarySetValue(q.ref, kSecAttrLabel, name.ref);
  CFDictionarySetValue(q.ref, kSecValueData, data.ref);
  // An item with the same service and account makes this fail as a duplicate and keep its old
  // password, hence the removal beforehand.
  SecItemAdd(q.ref, nullptr);
}

void keychainDelete(const QString& service) {
  CF<CFMutableDictionaryRef> q(query(service));
  // The query names no account, so items match whatever their account is; finding none is not an
  // error here.
  SecItemDelete(q.ref);
}

}  // namespace veltrune::tray
