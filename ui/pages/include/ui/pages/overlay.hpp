// The one loading and toast overlay of the application. It lies over the
// root widget and shows one thing at a time; each new message replaces the
// one shown. Loading and status overlays stay (and hold the input of the
// page below) until replaced or closed; error, information and success
// messages and the centred toast close by themselves.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>

class QLabel;
class QWidget;

namespace tarnix::ui {

class StatusGlyph;

// How long a message stays: the usual duration, 1 s, 3 s, or until it is
// replaced or closed (by the program, or by a tap when it allows one).
enum class OverlayStay { Usual, OneSecond, ThreeSeconds, UntilClosed };

struct OverlayMessage {
  OverlayStay stay = OverlayStay::Usual;
  bool closeOnTap = false;
  bool mask = false;  // dims the page and holds its input while shown
};

class Overlay : public QObject {
  Q_OBJECT

 public:
  enum class Kind { None, Loading, Status, Error, Info, Success, Toast };
  using Stay = OverlayStay;

  // How long error, information and success messages and the toast stay.
  static constexpr std::chrono::milliseconds kMessageDuration{2000};

  // The overlay's view becomes a child of the root and follows its size.
  explicit Overlay(QWidget* root);
  ~Overlay() override;

  // A spinner with the text, until replaced or closed; with closeOnTap a tap
  // on the overlay closes it.
  void showLoading(const QString& text, bool closeOnTap = false);
  // The same with an alert icon in place of the spinner.
  void showStatus(const QString& text, bool closeOnTap = false);
  // Closed after the message duration unless the style says otherwise.
  void showError(const QString& text, OverlayMessage style = {});
  void showInfo(const QString& text, OverlayMessage style = {});
  void showSuccess(const QString& text, OverlayMessage style = {});
  // A centred text without an icon, closed after the message duration.
  void showToast(const QString& text);
  // Closes whatever is shown; nothing happens when nothing is.
  void close();
  // Closes the loading message with this text while it is still shown; a
  // message shown since stays its time.
  void closeLoading(const QString& text);

  Kind kind() const { return kind_; }
  const QString& text() const { return text_; }
  bool closesOnTap() const { return closeOnTap_; }
  // Whether the overlay takes the input meant for the page below.
  bool blocksInput() const;
  // The view: visible exactly while something is shown.
  QWidget* view() const;

  // Tests shorten the message duration.
  void setMessageDuration(std::chrono::milliseconds duration) { duration_ = duration; }
  std::chrono::milliseconds messageDuration() const { return duration_; }

 signals:
  // After every change of what is shown, closing included.
  void changed();

 private:
  void present(Kind kind, const QString& text, OverlayMessage style);
  void tapped();

  QPointer<QWidget> root_;
  QPointer<QWidget> view_;
  QWidget* card_ = nullptr;
  StatusGlyph* glyph_ = nullptr;
  QLabel* label_ = nullptr;
  Kind kind_ = Kind::None;
  QString text_;
  bool closeOnTap_ = false;
  bool mask_ = false;
  std::chrono::milliseconds duration_ = kMessageDuration;
  QTimer closeTimer_;  // the automatic close of messages and toasts
};

}  // namespace tarnix::ui
