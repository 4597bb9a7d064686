/*
 * Turns typed and received text into display text, keeping no state between calls. The functions
 * return new strings, and fixed Thai wording stands in where the service gives none.
 */
#include "tray/app/app_texts.h"

#include <QRegularExpression>

#include "common/json_key.h"
#include "tray/service/service_client.h"
#include "tray/views/palette.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {

QString trimHorizontal(const QString& text) {
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  qsizetype begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

QString normaliseServer(const QString& text) {
  QString s = trimHorizontal(text);
  if (s.startsWith(QLatin1String("https://"))) s.remove(0, 8);
  if (s.startsWith(QLatin1String("http://"))) s.remove(0, 7);
  qsizetype cut = s.indexOf(QRegularExpression(QStringLiteral("[/:]")));
  return cut < 0 ? s : s.left(cut);
}

QString jobOutcome(const std::optional<nlohmann::json>& reply) {
  if (!reply) return QStringLiteral("ติดต่อบริการ Veltrune ไม่ได้");
  if (Service::succeeded(*reply)) return QString();
  // The string check matters because get<std::string>() throws on a JSON value of another type.
  const nlohmann::json* error = FindKey(*reply, "error");
  if (error && error->is_string()) return QString::fromStdString(error->get<std::string>());
  return QStringLiteral("ดำเนินการไม่สำเร็จ");
}

QString trayToolTip(int uiState, const std::string& ip) {
  QString tip = QStringLiteral("Veltrune - ") + stateText(uiState);
  if (uiState == UiState::connected && !ip.empty()) tip += " (" + QString::fromStdString(ip) + ")";
  return tip;
}

}  // namespace veltrune::tray
