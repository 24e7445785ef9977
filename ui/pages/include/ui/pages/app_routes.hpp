// The application's route table: every location the UI has, the page each
// shows, and the parameters the connect page, the ticket detail page and the
// common-issue page read from their location.
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ui/api/records/lines.hpp"
#include "ui/api/records/tickets.hpp"
#include "ui/pages/navigator.hpp"

namespace tarnix::ui {

struct RouteName {
  std::string_view path;
  std::string_view page;  // the page class the route shows
};

// In declaration order. "/home" is not among them: it is always redirected.
inline constexpr std::array kAppRoutes{
    RouteName{"/splash", "WelcomePage"},
    RouteName{"/login", "LoginPage"},
    RouteName{"/regist", "RegisterPage"},
    RouteName{"/desktop_home", "DesktopHomePage"},
    RouteName{"/phone_home", "PhoneHomePage"},
    RouteName{"/lines_page", "LinesPage"},
    RouteName{"/tarnix", "ConnectPage"},
    RouteName{"/settings", "SettingsPage"},
    RouteName{"/my_special_line", "MySpecialLinePage"},
    RouteName{"/work_order_list", "TicketListPage"},
    RouteName{"/work_order_create", "TicketCreatePage"},
    RouteName{"/work_order_desc", "TicketDetailPage"},
    RouteName{"/announcement_list", "AnnouncementsPage"},
    RouteName{"/market", "MarketPage"},
    RouteName{"/profit_record_page", "PurchaseRecordsPage"},
    RouteName{"/coupon_page", "CouponsPage"},
    RouteName{"/invite_friend_page", "InvitePage"},
    RouteName{"/agent", "AgentPage"},
    RouteName{"/user_bind_account", "BindEmailPage"},
    RouteName{"/user_change_email", "ChangeEmailPage"},
    RouteName{"/user_change_name", "ChangeNickNamePage"},
    RouteName{"/user_change_pw", "ChangePasswordPage"},
    RouteName{"/common_issue_page", "CommonIssuesPage"},
    RouteName{"/about_us_page", "AboutPage"},
    RouteName{"/agreement", "DocumentPage"},
    RouteName{"/privacy", "DocumentPage"},
};

// The line the connect page opens with, from "type", "auto" and "param".
struct ConnectTarget {
  std::variant<std::monostate, SharedNode, SpecialLine> line;  // monostate: type "empty"
  bool autoStart = false;                                      // "auto" is exactly "true"
};

// None where the route shows the not-found page: a type other than "share",
// "special" or "empty", or a line whose "param" is missing or unreadable.
std::optional<ConnectTarget> connectTargetFrom(const RouteParams& params);

// The ticket of "/work_order_desc"; none without a readable "param".
std::optional<TicketRecord> ticketFrom(const RouteParams& params);

// "/common_issue_page": the texts as given, none where absent.
struct CommonIssueTopic {
  std::optional<std::string> topic;
  std::optional<std::string> tag;
};
CommonIssueTopic commonIssueTopicFrom(const RouteParams& params);

// The asset "/agreement" and "/privacy" show.
inline constexpr std::string_view kAgreementAsset = "assets/doc/agreement.md";
inline constexpr std::string_view kPrivacyAsset = "assets/doc/privacy.md";

// The pages the table shows. Every factory left empty shows a placeholder
// page that names its route, so each route can be reached before its page
// exists.
struct AppPages {
  std::map<std::string, PageFactory, std::less<>> byPath;  // routes without parameters
  std::function<QWidget*(PageContext&, const ConnectTarget&)> connect;
  std::function<QWidget*(PageContext&, const TicketRecord&)> ticketDetail;
  std::function<QWidget*(PageContext&, const CommonIssueTopic&)> commonIssues;
  std::function<QWidget*(PageContext&, std::string_view asset)> document;
  PageFactory notFound;  // empty: NotFoundPage
};

// The table of kAppRoutes with the welcome page on "/splash" and the
// not-found page for unknown paths and bad parameters.
RouteTable buildAppRoutes(AppPages pages = {});

}  // namespace tarnix::ui
