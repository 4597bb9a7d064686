// The app's own defaults domain (its bundle identifier), written through CoreFoundation: Qt
// would derive a domain of its own from an organisation name.
#include <CoreFoundation/CoreFoundation.h>

#include "tray/platform/preferences.h"

namespace veltrune::tray {
namespace {

CFStringRef cf(const QString& s) { return s.toCFString(); }

}  // namespace

std::optional<QString> readPreference(const QString& key) {
  CFStringRef k = cf(key);
  CFPropertyListRef v = CFPreferencesCopyAppValue(k, kCFPreferencesCurrentApplication);
  CFRelease(k);
  if (!v) return std::nullopt;
  std::optional<QString> out;
  if (CFGetTypeID(v) == CFStringGetTypeID()) out = QString::fromCFString(CFStringRef(v));
  CFRelease(v);
  return out;
}

void writePreference(const QString& key, const QString& value) {
  CFStringRef k = cf(key);
  CFStringRef v = cf(value);
  CFPreferencesSetAppValue(k, v, kCFPreferencesCurrentApplication);
  CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication);
  CFRelease(v);
  CFRelease(k);
}

}  // namespace veltrune::tray
