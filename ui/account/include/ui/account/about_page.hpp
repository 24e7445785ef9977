// The information pages: "/about_us_page" with the product header, the
// slogan, the application's version and the service's contacts, each with a
// button that copies it; and the documents shipped with the application, the
// user agreement ("/agreement") and the privacy policy ("/privacy"), shown as
// markdown.
#pragma once

#include <QString>
#include <QWidget>
#include <string_view>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QLabel;
class QToolButton;

namespace tarnix::ui {

// A contact's text followed by a copy button that puts only the value on the
// clipboard.
class CopyRow : public QWidget {
  Q_OBJECT

 public:
  CopyRow(const QString& text, QString value, const QString& tooltip, QWidget* parent = nullptr);

  QLabel* label() const { return label_; }
  QToolButton* copyButton() const { return copy_; }

 private:
  QLabel* label_;
  QToolButton* copy_;
  QString value_;
};

class AboutPage : public QWidget {
  Q_OBJECT

 public:
  explicit AboutPage(PageContext& context, QWidget* parent = nullptr);

  // The contact rows, top to bottom (e-mail, web, and the chat when there is
  // one).
  QList<CopyRow*> rows() const;
};

class DocumentPage : public QWidget {
  Q_OBJECT

 public:
  DocumentPage(PageContext& context, std::string_view asset, QWidget* parent = nullptr);

  // The markdown shown; empty while the page says "Loading...".
  const QString& markdown() const { return markdown_; }

 private:
  QString markdown_;
};

QWidget* buildAboutPage(PageContext& context, const RouteParams& params);
QWidget* buildDocumentPage(PageContext& context, std::string_view asset);

}  // namespace tarnix::ui
