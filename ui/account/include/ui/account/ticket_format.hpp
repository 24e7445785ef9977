// What the support-ticket pages share: the time shown on cards and messages,
// the question types a new ticket is filed under, the closed test, which side
// a message belongs to, and how a ticket travels to its detail page.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/api/records/tickets.hpp"
#include "ui/i18n/tr.hpp"

namespace tarnix::ui {

// month/day hour:minute:second of the local time, without leading zeros
// ("3/7 9:5:2"); a text that is no date-time as it is.
std::string formatTicketTime(const std::string& text);

// The create page's choices, in order; the chosen text becomes the title.
inline constexpr std::array<Tr, 6> kTicketQuestionTypes{{
    {"Node connection issue", "节点连接问题"},
    {"Static & Exclusive Node issue", "定制专线问题"},
    {"Recharge issue", "充值问题"},
    {"App malfunction or improvement suggestions", "app故障或者改进建议"},
    {"Customized route consultation", "定制线路咨询"},
    {"Other questions", "其他问题"},
}};

// The names of a ticket's fields on its card and its detail page.
inline constexpr Tr kTicketTimeLabel{"Time", "时间"};
inline constexpr Tr kTicketNumberLabel{"Order number", "单号"};
inline constexpr Tr kTicketIssueLabel{"Issue", "问题"};
inline constexpr Tr kTicketDescribeLabel{"Describe", "详情"};
inline constexpr Tr kTicketStatusLabel{"Status", "状态"};

// The status the detail page hands back after it closed its ticket.
inline constexpr std::string_view kClosedStatus = "Closed";

// "closed" in any mix of capitals and small letters.
bool isClosedTicket(std::string_view status);

// The user's own messages are the ones sent to the support side's account.
inline constexpr std::string_view kSupportAccount = "admin_api";
bool isOwnTicketMessage(const TicketMessage& message);

// "/work_order_desc?param=..." with the ticket's JSON text in base64.
std::string ticketDetailLocation(const TicketRecord& ticket);

// Every ticket with the id takes the status; true when one changed.
bool applyReturnedStatus(std::vector<TicketRecord>& tickets, std::int64_t id,
                         const std::string& status);

}  // namespace tarnix::ui
