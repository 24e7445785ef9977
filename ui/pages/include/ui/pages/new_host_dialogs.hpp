// The welcome page's way out for users whose API hosts are all unreachable:
// the network-error dialog with the support contacts, and behind its "Ok" a
// field for a new resolver host, stored for the next start.
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

#include "ui/app/page_context.hpp"

namespace tarnix::ui {

class AlertDialog;

enum class NewHostCheck { Ok, FormatError };

// A host needs a dot; a scheme, when one is typed, must be https (the API
// client speaks nothing else). The text is checked as trimmed.
NewHostCheck checkNewHost(std::string_view trimmed);

// Stores the host (encrypted) as the user's resolver; false when the
// preference could not be written.
bool saveResolverHost(const std::string& host);

// The field's text lives in `hostText`, which belongs to the page and so
// outlives the dialogs.
AlertDialog* showNetworkErrorDialog(QWidget* host, PageContext& context, QString& hostText);
AlertDialog* showNewHostDialog(QWidget* host, PageContext& context, QString& hostText);

inline constexpr int kCloseAfterNewHostMs = 1000;

}  // namespace tarnix::ui
