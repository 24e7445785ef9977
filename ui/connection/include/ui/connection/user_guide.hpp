// The user guide the home pages show until it was read (and while the site
// asks for it), and what both home pages hand the update check.
#pragma once

#include <QWidget>
#include <string>

#include "ui/app/page_context.hpp"

namespace tarnix::ui {

class AlertDialog;

// The guide dialog; its button stores that it was read, and a tap outside
// does not close it. The phone's leaves out the note on anonymity.
AlertDialog* showUserGuideDesktop(QWidget* host, PageContext& context);
AlertDialog* showUserGuidePhone(QWidget* host, PageContext& context);

// The guide is due: not yet read, and the site's risk notice is on.
bool userGuideDue(const PageContext& context);

// Opens a web address with the desktop's default handler.
void openInBrowser(const std::string& url);

}  // namespace tarnix::ui
