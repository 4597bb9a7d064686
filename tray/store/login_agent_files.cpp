/*
 * Builds the paths and contents of the start-at-login files, a launchd property list and an XDG
 * desktop entry, as plain values without touching the disk. Both start the app with --tray.
 */
#include "tray/store/login_agent_files.h"

#include <QXmlStreamWriter>

namespace veltrune::tray {

QString launchAgentPath(const QString& home, const QString& bundleID) {
  return home + "/Library/LaunchAgents/" + bundleID + ".plist";
}

QByteArray launchAgentPlist(const QString& bundleID, const QString& bundlePath) {
  QByteArray out;
  QXmlStreamWriter xml(&out);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(-1);  // one tab per level, as the system writes them
  xml.writeStartDocument();
  xml.writeDTD(
      QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
  xml.writeStartElement("plist");
  xml.writeAttribute("version", "1.0");
  xml.writeStartElement("dict");
  xml.writeTextElement("key", "Label");
  xml.writeTextElement("string", bundleID);
  xml.writeTextElement("key", "ProgramArguments");
  xml.writeStartElement("array");
  // Each element is one argument and no shell is involved, so a bundlePath with spaces needs no
  // quoting, and the XML writer escapes its special characters. What follows --args goes to the
  // app, not to open.
  for (const QString& arg :
       {QStringLiteral("/usr/bin/open"), QStringLiteral("-g"), QStringLiteral("-a"), bundlePath,
        QStringLiteral("--args"), QStringLiteral("--tray")})
    xml.writeTextElement("string", arg);
  xml.writeEndElement();
  xml.writeTextElement("key", "RunAtLoad");
  xml.writeEmptyElement("true");
  xml.writeTextElement("key", "ProcessType");
  xml.writeTextElement("string", "Interactive");
  xml.writeEndElement();
  xml.writeEndElement();
  xml.writeEndDocument();
  return out;
}

QString autostartPath(const QString& configHome, const QString& bundleID) {
  return configHome + "/autostart/" + bundleID + ".desktop";
}

// Escapes in two passes, because a reader first undoes the string escapes of the file and then the
// quoting of Exec. A $ becomes \$ in the first pass and \\$ in the second; one backslash ends up
// as four, and % as %%.
QString execArgument(const QString& program) {
  QString quoted = "\"";
  for (QChar c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // field codes start with %
    quoted += c;
  }
  quoted += '"';
  QString value;
  // Must run after the quoting, so that the backslashes added there are doubled too. A raw newline
  // would end the Exec line early.
  for (QChar c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\t') {
      value += "\\t";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += c;
    }
  }
  return value;
}

QByteArray autostartEntry(const QString& program) {
  QString entry = QStringLiteral(
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Veltrune\n"
                      "Exec=") +
                  execArgument(program) +
                  QStringLiteral(
                      " --tray\n"
                      "Terminal=false\n"
                      "X-GNOME-Autostart-enabled=true\n");
  return entry.toUtf8();
}

}  // namespace veltrune::tray
