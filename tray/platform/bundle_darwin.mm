#import <Foundation/Foundation.h>

#include "tray/platform/bundle.h"

namespace veltrune::tray {

std::optional<QString> resourceDirectory() {
  NSString* dir = [[NSBundle mainBundle] resourcePath];
  if (!dir) return std::nullopt;
  return QString::fromNSString(dir);
}

QString bundlePath() { return QString::fromNSString([[NSBundle mainBundle] bundlePath]); }

QString bundleVersion() {
  id v = [[NSBundle mainBundle] objectForInfoDictionaryKey:@"CFBundleShortVersionString"];
  if (![v isKindOfClass:[NSString class]]) return QStringLiteral("0.0.0");
  return QString::fromNSString(v);
}

}  // namespace veltrune::tray
