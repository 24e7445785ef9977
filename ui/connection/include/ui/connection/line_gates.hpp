// The checks before a line opens on the connect page: whether the user's plan
// (traffic and VIP days, by role) allows a shared node, and whether a
// dedicated line is usable. A failed check shows one dialog that explains why
// and offers the store, the invitation page or nothing; a passed one opens
// the connect page, which starts the line at once. The line list and both
// home pages use these.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "ui/api/records/lines.hpp"
#include "ui/api/records/user.hpp"
#include "ui/app/page_context.hpp"

namespace tarnix::ui {

class AlertDialog;

enum class GateDialog {
  None,
  PackageUsedUp,
  VipExpired,
  TrafficUsedUp,
  VipExpiredShare,
  LineUnderRepair,
  LineExpired,
};

// The dialog a shared node is refused with; None when it may open (also with
// no user, or a role the plans do not know).
GateDialog accountGate(const std::optional<UserRecord>& user);
// The same for a dedicated line: expired before under repair.
GateDialog specialLineGate(const SpecialLine& line);

// The dialog over host's window; a tap outside closes it.
AlertDialog* openGateDialog(QWidget* host, PageContext& context, GateDialog dialog);

// The connect page's location for a line, starting it at once.
std::string connectLocation(const SharedNode& node);
std::string connectLocation(const SpecialLine& line);

// The checks, then (while `page` is shown) the connect page in place of the
// current location. False when a dialog was shown.
bool openSharedLine(QWidget* page, PageContext& context, const SharedNode& node);
bool openSpecialLine(QWidget* page, PageContext& context, const SpecialLine& line);

}  // namespace tarnix::ui
