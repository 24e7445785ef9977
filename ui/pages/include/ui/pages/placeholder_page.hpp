// Stands in for a page that is not written yet: it names its route (and what
// the route's parameters gave it), so the route is reachable and testable.
#pragma once

#include <QString>
#include <QWidget>

namespace tarnix::ui {

class PlaceholderPage : public QWidget {
  Q_OBJECT

 public:
  PlaceholderPage(QString route, QString pageName, QString detail = {}, QWidget* parent = nullptr);

  const QString& route() const { return route_; }
  const QString& pageName() const { return pageName_; }
  const QString& detail() const { return detail_; }

 private:
  QString route_;
  QString pageName_;
  QString detail_;
};

}  // namespace tarnix::ui
